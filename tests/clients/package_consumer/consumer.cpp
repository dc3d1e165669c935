// Decodes one framed-stream button notification through the installed
// library: the header, the library and its link all come from the package.
#include <kestrane/client.h>

#include <cstdint>
#include <cstdio>
#include <variant>

int main() {
    const std::uint8_t message[] = {
        2, 0, 19, 0, 0, 0,       // notification, 19-byte body
        7, 0, 0, 0,              // sequence 7
        0, 0, 0, 0, 0, 0, 0, 0,  // timestamp
        1, 0, 0x07, 0x02,        // device 1, button
        1, 0, 1};                // one byte: pressed
    kestrane::client::FrameDecoder decoder;
    decoder.Feed(message, sizeof message);
    auto next = decoder.Next();
    const auto* note = next ? std::get_if<kestrane::client::Notification>(&*next) : nullptr;
    const auto* button = note ? std::get_if<kestrane::client::Button>(&note->Decoded) : nullptr;
    if (!button || note->Sequence != 7 || note->Index != 1 || button->State != 1) {
        std::puts("the installed library did not decode the notification");
        return 1;
    }
    std::puts("decoded");
    return 0;
}
