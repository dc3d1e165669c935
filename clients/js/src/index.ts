// The decoder alone: bytes in, messages out, in any JavaScript runtime.
// Transports: "kestrane-client/node" (TCP) and "kestrane-client/browser"
// (the dashboard's WebSocket).
export * from "./protocol.js";
export * from "./motion.js";
