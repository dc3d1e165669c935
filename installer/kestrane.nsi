; The service's installer: KestraneService.exe (and its control client) under
; Program Files, registered as a service and started; an uninstaller that stops
; and removes the service and its files. Both run silently with /S.
;
;   makensis -DBINDIR=<folder with the .exe files> -DOUTFILE=<installer.exe> kestrane.nsi
;   KestraneSetup.exe [/S] [/ENDPOINT=<cloud endpoint URL>] [/D=<folder>]
;
; The program folder, /D's included, ends writable by administrators and the
; system only.
; /ENDPOINT stores the service's CloudEndpoint parameter (the backend of the
; firmware version check); without it the parameter is left as it is.
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef BINDIR
  !error "BINDIR: the folder with KestraneService.exe and kestrane-wsc.exe"
!endif
!ifndef OUTFILE
  !define OUTFILE "KestraneSetup.exe"
!endif

!define SERVICE "KestraneService"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${SERVICE}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrane"

!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "Kestrane Service"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Kestrane"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Service"
  SetOutPath "$INSTDIR"
  ; The service runs as LocalSystem from this folder, so whoever may write
  ; into it may run code as LocalSystem: administrators and the system alone
  ; may, whatever folder /D named and whoever made it; users read and run.
  ; Owner first (an owner may change the rights), then the folder's rights,
  ; not inherited from its parent, then what it already holds follows them.
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR" /setowner *S-1-5-32-544 /T /C /Q'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /Q'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The rights of $INSTDIR could not be limited to administrators."
    Goto failed
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR\*" /reset /T /C /Q'
  Pop $0
  ; A service left from an earlier install holds its program open.
  IfFileExists "$INSTDIR\${SERVICE}.exe" 0 +2
    nsExec::ExecToLog '"$INSTDIR\${SERVICE}.exe" -remove'
  File "${BINDIR}\${SERVICE}.exe"
  File "${BINDIR}\kestrane-wsc.exe"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The service registers itself, with its path in quotes; the manager's key
  ; for it shows whether that worked.
  nsExec::ExecToLog '"$INSTDIR\${SERVICE}.exe" -install'
  Pop $0
  ReadRegStr $1 HKLM "${SERVICE_KEY}" "ImagePath"
  ${If} $1 != '"$INSTDIR\${SERVICE}.exe"'
    Goto failed
  ${EndIf}

  Call EndpointOption
  Pop $6
  ${If} $6 != ""
    WriteRegStr HKLM "${SERVICE_KEY}\Parameters" "CloudEndpoint" "$6"
  ${EndIf}

  nsExec::ExecToLog '"$INSTDIR\kestrane-wsc.exe" start ${SERVICE}'
  Pop $0
  ${If} $0 != 0
    Goto failed
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kestrane Service"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  Return

failed:
  DetailPrint "The service could not be installed or started."
  SetErrorLevel 2
  Abort
SectionEnd

; Pushes the value of /ENDPOINT=<url> on the command line, or "". Read by
; hand: GetOptions would end the value at the URL's first "/". Uses $R0-$R3.
Function EndpointOption
  ${GetParameters} $R0
  StrCpy $R1 0
  StrCpy $R3 ""
  ${Do}
    StrCpy $R2 $R0 10 $R1
    ${If} $R2 == ""
      ${Break}
    ${EndIf}
    ${If} $R2 == "/ENDPOINT="
      IntOp $R1 $R1 + 10
      ${Do}
        StrCpy $R2 $R0 1 $R1
        ${If} $R2 == ""
        ${OrIf} $R2 == " "
          ${Break}
        ${EndIf}
        StrCpy $R3 "$R3$R2"
        IntOp $R1 $R1 + 1
      ${Loop}
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
  Push $R3
FunctionEnd

Section "Uninstall"
  ; Stops the service when it runs, then deletes it.
  nsExec::ExecToLog '"$INSTDIR\${SERVICE}.exe" -remove'
  Delete "$INSTDIR\${SERVICE}.exe"
  Delete "$INSTDIR\kestrane-wsc.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
