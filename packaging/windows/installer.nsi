; The Brindell Agent's Windows installer and uninstaller, built on Debian by
; scripts/package-windows with Debian's makensis:
;   makensis -DVERSION=1.20.0 -DVERSION4=1.20.0.0 -DAPP_DIR=<folder> -DOUT=<setup.exe> installer.nsi
; APP_DIR holds tamvik-agent.exe, cacert.pem and any DLLs the executable needs.
;
; Switches, so that a running agent can update itself without a window or a question:
;   /VERYSILENT              no window at all (NSIS's own /S works too)
;   /SUPPRESSMSGBOXES        no message box; every question takes its default
;   /NORESTART               never restart the computer (this installer never does anyway)
;   /FORCECLOSEAPPLICATIONS  close a running agent without asking
;   /RELAUNCH=1              start the agent again once the files are in place
;   /LOG="path"              write what was done to this file (UTF-16 text)
; The uninstaller takes /VERYSILENT, /SUPPRESSMSGBOXES and /LOG= too. It removes the program
; folder, the logon start and the uninstall entry, and leaves the user's data folder
; (%LOCALAPPDATA%\TamvikNetAgent: token, error log, known hosts) alone.

Unicode true
; Debian ships 64-bit Unicode stubs; a 32-bit installer would also need a 32-bit Windows layer
; that 64-bit-only systems lack.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!ifndef VERSION
  !error "VERSION is not defined (scripts/package-windows sets it)"
!endif
!ifndef VERSION4
  !error "VERSION4 (four numbers for the version resource) is not defined"
!endif
!ifndef APP_DIR
  !error "APP_DIR (the folder with tamvik-agent.exe and cacert.pem) is not defined"
!endif
!ifndef OUT
  !define OUT "BrindellAgentSetup-${VERSION}.exe"
!endif

!define NAME       "Brindell Agent"
!define EXE        "tamvik-agent.exe"
; The window class of the agent's hidden UI root; it ends the agent cleanly on WM_CLOSE
; (src/desktop/win32/).
!ifndef UI_ROOT_CLASS
  !define UI_ROOT_CLASS "TamvikAgentUiRoot"
!endif
!define RUNKEY     "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUNVALUE   "BrindellAgent"
; The agent reads InstallLocation here to know that it is the installed copy
; (src/platform/windows/install_location.h): keep the two in step.
!define UNINSTKEY  "Software\Microsoft\Windows\CurrentVersion\Uninstall\BrindellAgent"
; Waits for a closing agent: it stops within a few seconds of WM_CLOSE.
!define CLOSE_SEND_TIMEOUT_MS 5000
!define CLOSE_WAIT_MS 15000
!define CLOSE_MAX_INSTANCES 8

Name "${NAME}"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\${NAME}"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${NAME} ${VERSION}"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${NAME} ${VERSION} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "Brindell"

Var SuppressMsgBoxes
Var ForceClose
Var Relaunch
Var LogPath

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; ---- log -----------------------------------------------------------------------------------
; Debian's makensis is built without LogSet, so the log is written line by line.
!macro LOG_FUNCTIONS UN
Function ${UN}StartLog
  ${If} $LogPath != ""
    ${GetParent} $LogPath $R1
    CreateDirectory $R1
    ClearErrors
    FileOpen $R1 $LogPath w
    ${IfNot} ${Errors}
      FileWriteWord $R1 0xFEFF
      FileClose $R1
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${UN}WriteLog
  Exch $R9
  Push $R8
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  DetailPrint $R9
  ${If} $LogPath != ""
    ClearErrors
    FileOpen $R8 $LogPath a
    ${IfNot} ${Errors}
      FileSeek $R8 0 END
      ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
      FileWriteUTF16LE $R8 "$2-$1-$0 $4:$5:$6 $R9$\r$\n"
      FileClose $R8
    ${EndIf}
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R8
  Pop $R9
FunctionEnd
!macroend
!insertmacro LOG_FUNCTIONS ""
!insertmacro LOG_FUNCTIONS "un."

!macro Log TEXT
  Push `${TEXT}`
  !ifdef __UNINSTALL__
    Call un.WriteLog
  !else
    Call WriteLog
  !endif
!macroend

; ---- switches ------------------------------------------------------------------------------
; The command line is split the way Windows programs split theirs (CommandLineToArgvW), so
; /LOG="C:\a b\x.log", as the agent writes it, and "/LOG=C:\a b\x.log", as a caller that
; quotes whole arguments writes it, both work.
!macro SWITCH_FUNCTIONS UN
Function ${UN}ParseSwitches
  StrCpy $SuppressMsgBoxes 0
  StrCpy $ForceClose 0
  StrCpy $Relaunch 0
  StrCpy $LogPath ""
  StrCpy $9 $CMDLINE
  System::Call 'shell32::CommandLineToArgvW(w r9, *i 0 r1) p .r0'
  ${If} $0 P<> 0
    StrCpy $2 1
    ${DoWhile} $2 < $1
      IntOp $3 $2 * ${NSIS_PTR_SIZE}
      IntPtrOp $4 $0 + $3
      System::Call '*$4(p .r5)'
      System::Call 'kernel32::lstrcpynW(w .r6, p r5, i ${NSIS_MAX_STRLEN})'
      ; StrCmp, behind ==, ignores case, as Windows switches do.
      StrCpy $7 $6 5
      StrCpy $8 $6 10
      ${If} $6 == "/VERYSILENT"
        SetSilent silent
      ${ElseIf} $6 == "/SUPPRESSMSGBOXES"
        StrCpy $SuppressMsgBoxes 1
      ${ElseIf} $6 == "/FORCECLOSEAPPLICATIONS"
        StrCpy $ForceClose 1
      ${ElseIf} $8 == "/RELAUNCH="
        StrCpy $Relaunch $6 "" 10
      ${ElseIf} $7 == "/LOG="
        StrCpy $LogPath $6 "" 5
      ${EndIf}
      ; /NORESTART needs nothing: this installer never restarts the computer.
      IntOp $2 $2 + 1
    ${Loop}
    System::Call 'kernel32::LocalFree(p r0)'
  ${EndIf}
  ; A caller that quoted the whole switch and escaped the path's quotes leaves them in.
  StrCpy $1 $LogPath 1
  StrCpy $2 $LogPath "" -1
  ${If} $1 == '"'
  ${AndIf} $2 == '"'
    StrCpy $LogPath $LogPath -1 1
  ${EndIf}
  Call ${UN}StartLog
  ${GetParameters} $R0
  !insertmacro Log "${NAME} ${VERSION}: parameters [$R0]"
FunctionEnd
!macroend
!insertmacro SWITCH_FUNCTIONS ""
!insertmacro SWITCH_FUNCTIONS "un."

; ---- a running agent -----------------------------------------------------------------------
; Asks each running agent to quit through its hidden UI root and waits for its process to
; end; one that does not end in time is ended. A question comes first unless the caller said
; /FORCECLOSEAPPLICATIONS, or no question may be shown (then closing is the default).
!macro CLOSE_FUNCTIONS UN
Function ${UN}CloseRunningAgents
  StrCpy $R5 0
  ${DoWhile} $R5 < ${CLOSE_MAX_INSTANCES}
    FindWindow $R1 "${UI_ROOT_CLASS}" ""
    ${If} $R1 = 0
      ${Break}
    ${EndIf}
    ${If} $ForceClose != 1
    ${AndIfNot} ${Silent}
    ${AndIf} $SuppressMsgBoxes != 1
      MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "${NAME} is running. Close it and continue?" IDOK close_it
      !insertmacro Log "the running agent was left running: cancelled"
      Abort
    ${EndIf}
    close_it:
    System::Call 'user32::GetWindowThreadProcessId(p $R1, *i 0 r2) i'
    ; SYNCHRONIZE | PROCESS_TERMINATE
    System::Call 'kernel32::OpenProcess(i 0x00100001, i 0, i $2) p .r3'
    !insertmacro Log "asking the running agent (process $2) to quit"
    SendMessage $R1 ${WM_CLOSE} 0 0 /TIMEOUT=${CLOSE_SEND_TIMEOUT_MS}
    ${If} $3 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r3, i ${CLOSE_WAIT_MS}) i .r4'
      ${If} $4 = 0
        !insertmacro Log "the agent (process $2) has quit"
      ${Else}
        !insertmacro Log "the agent (process $2) did not quit in time: ending it"
        System::Call 'kernel32::TerminateProcess(p r3, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r3, i 5000) i'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r3)'
    ${Else}
      ; Not ours to wait on: give its window time to go.
      Sleep 1000
    ${EndIf}
    IntOp $R5 $R5 + 1
  ${Loop}
FunctionEnd

; A running executable cannot be overwritten, but it can be renamed: an agent without a
; window (console mode) keeps running from the renamed file, which goes at the next restart.
Function ${UN}FreeExecutable
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    Delete "$INSTDIR\${EXE}"
    ${If} ${Errors}
      Delete "$INSTDIR\${EXE}.old"
      Rename "$INSTDIR\${EXE}" "$INSTDIR\${EXE}.old"
      Delete /REBOOTOK "$INSTDIR\${EXE}.old"
      !insertmacro Log "$INSTDIR\${EXE} was in use: moved aside to ${EXE}.old"
    ${EndIf}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro CLOSE_FUNCTIONS ""
!insertmacro CLOSE_FUNCTIONS "un."

; ---- installer -----------------------------------------------------------------------------
Function .onInit
  Call ParseSwitches
  ; An update goes where the agent already is.
  SetRegView 64
  ReadRegStr $R1 HKLM "${UNINSTKEY}" "InstallLocation"
  SetRegView default
  ${If} $R1 != ""
    StrCpy $INSTDIR $R1
  ${EndIf}
FunctionEnd

Section "Brindell Agent"
  Call CloseRunningAgents
  SetOutPath "$INSTDIR"
  Call FreeExecutable
  File "${APP_DIR}\${EXE}"
  File "${APP_DIR}\cacert.pem"
  !ifdef HAVE_DLLS
    File "${APP_DIR}\*.dll"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  !insertmacro Log "installed ${NAME} ${VERSION} in $INSTDIR"

  ; The agent starts when this user logs on; it takes no arguments.
  WriteRegStr HKCU "${RUNKEY}" "${RUNVALUE}" '"$INSTDIR\${EXE}"'
  SetRegView 64
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTKEY}" "Publisher" "Brindell"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayIcon" '"$INSTDIR\${EXE}"'
  WriteRegStr HKLM "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /VERYSILENT'
  WriteRegStr HKLM "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoRepair" 1
  SetRegView default
  !insertmacro Log "logon start and uninstall entry written"
SectionEnd

Function .onInstSuccess
  ${If} $Relaunch == 1
    !insertmacro Log "starting $INSTDIR\${EXE}"
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
  !insertmacro Log "done"
FunctionEnd

Function .onInstFailed
  !insertmacro Log "failed"
FunctionEnd

; ---- uninstaller ---------------------------------------------------------------------------
Function un.onInit
  Call un.ParseSwitches
FunctionEnd

Section "Uninstall"
  Call un.CloseRunningAgents
  Call un.FreeExecutable
  Delete "$INSTDIR\cacert.pem"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: whatever else someone put there stays.
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegValue HKCU "${RUNKEY}" "${RUNVALUE}"
  SetRegView 64
  DeleteRegKey HKLM "${UNINSTKEY}"
  SetRegView default
  !insertmacro Log "removed $INSTDIR, the logon start and the uninstall entry"
SectionEnd
