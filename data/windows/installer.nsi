; The per-user installer of lumaq control: into the user's local programs
; folder, with no elevation, a Start-menu entry, the lumaq-control link
; scheme and an uninstaller. The data directory (log, saved set-up, browser
; profile) belongs to the user and is left in place on removal.
;   makensis -DEXE=<lumaq-customer.exe> -DVERSION=<x.y.z> -DOUTFILE=<setup.exe> installer.nsi
; and, when the builder gives them, -DLOADER=<WebView2Loader.dll> (shipped beside
; the exe) and -DSIGN=<a command that signs the file it is given in place>.
; The program is for 64-bit Windows only; so is its installer (which also runs
; where no 32-bit layer is installed).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef EXE | VERSION | OUTFILE
  !error "define EXE, VERSION and OUTFILE"
!endif
!ifdef SIGN
  ; The uninstaller is written inside the installer: signed before it goes in.
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

!define PRODUCT "lumaq control"
!define PUBLISHER "lumaq control developers"
!define PROGRAM "lumaq-customer"
; What the running program holds: its single-instance lock and its window.
!define MUTEX "Local\${PROGRAM}"
!define WINDOW_CLASS "lumaq-customer-window"
!define CLOSE_POLLS 100  ; of 100 ms: the program stops its server and tunnel on the way out
; A status of our own for "not done", so that a silent run never reports a false success.
!define NOT_DONE 2
!define SCHEME "lumaq-control"
!define SCHEME_KEY "Software\Classes\${SCHEME}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PROGRAM}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PROGRAM}"
; An update goes where the program already is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The running program (an exe that runs cannot be replaced or removed) is
; asked to close; when it stays, the user is told to close it, and a silent
; run ends with NOT_DONE.
!macro CLOSE_RUNNING un
Function ${un}isRunning  ; $0: 1 while the program's lock is held in this session
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX}") p.r1'
  ${If} $1 P<> 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
FunctionEnd

Function ${un}closeRunning
  Call ${un}isRunning
  ${If} $0 == 0
    Return
  ${EndIf}
  MessageBox MB_OKCANCEL|MB_ICONINFORMATION "${PRODUCT} is open. It will be closed to go on." /SD IDOK IDOK again
  SetErrorLevel ${NOT_DONE}
  Quit
  again:
  FindWindow $2 "${WINDOW_CLASS}"
  ${If} $2 <> 0
    System::Call 'user32::PostMessageW(p r2, i ${WM_CLOSE}, p 0, p 0)'
  ${EndIf}
  StrCpy $3 0
  ${Do}
    Call ${un}isRunning
    ${If} $0 == 0
      Return
    ${EndIf}
    Sleep 100
    IntOp $3 $3 + 1
  ${LoopUntil} $3 >= ${CLOSE_POLLS}
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still open. Close it, then choose Retry." /SD IDCANCEL IDRETRY again
  SetErrorLevel ${NOT_DONE}
  Quit
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

; $R1: 1 when the folder in $R0 needs elevation: one of the machine's own
; folders, or one in which this user cannot make a folder.
Function needsElevation
  StrCpy $R1 0
  ${ForEach} $R2 0 3 + 1
    ; As the system names them for every process, whatever its bitness.
    ${Select} $R2
      ${Case} 0
        ReadEnvStr $R3 "ProgramW6432"
      ${Case} 1
        ReadEnvStr $R3 "ProgramFiles"
      ${Case} 2
        ReadEnvStr $R3 "ProgramFiles(x86)"
      ${CaseElse}
        StrCpy $R3 $WINDIR
    ${EndSelect}
    ${If} $R3 == ""
      ${Continue}
    ${EndIf}
    StrLen $R4 $R3
    StrCpy $R5 $R0 $R4
    StrCpy $R6 $R0 1 $R4
    ${If} $R5 == $R3
    ${AndIf} $R6 == ""
      StrCpy $R1 1
    ${ElseIf} $R5 == $R3
    ${AndIf} $R6 == "\"
      StrCpy $R1 1
    ${EndIf}
  ${Next}
  ${If} $R1 == 1
    Return
  ${EndIf}
  ; The nearest folder that exists must take a new folder from this user.
  StrCpy $R3 $R0
  ${DoWhile} $R3 != ""
    ${If} ${FileExists} "$R3\*.*"
      ${Break}
    ${EndIf}
    ${GetParent} $R3 $R3
  ${Loop}
  ${If} $R3 == ""
    Return
  ${EndIf}
  System::Call 'kernel32::GetTickCount() i.R4'
  StrCpy $R4 "$R3\.${PROGRAM}-check-$R4"
  ClearErrors
  CreateDirectory $R4
  ${If} ${Errors}
    StrCpy $R1 1
  ${Else}
    RMDir $R4
  ${EndIf}
FunctionEnd

Function .onInit
  SetShellVarContext current
  ; A silent install sees no folder page: its folder is checked here.
  ${If} ${Silent}
    StrCpy $R0 $INSTDIR
    Call needsElevation
    ${If} $R1 == 1
      SetErrorLevel ${NOT_DONE}
      Quit
    ${EndIf}
  ${EndIf}
  Call closeRunning
FunctionEnd

; The folder page offers no folder that this unelevated installer cannot fill.
Function .onVerifyInstDir
  StrCpy $R0 $INSTDIR
  Call needsElevation
  ${If} $R1 == 1
    Abort
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
  Call un.closeRunning
FunctionEnd

Section "${PRODUCT}"
  SetOutPath "$INSTDIR"
  ; An exe that something else holds open is not replaced: that is a failure, not a success.
  SetOverwrite try
  ClearErrors
  File "/oname=${PROGRAM}.exe" "${EXE}"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${PROGRAM}.exe cannot be replaced: it is in use." /SD IDOK
    SetErrorLevel ${NOT_DONE}
    Quit
  ${EndIf}
  SetOverwrite on
!ifdef LOADER
  File "/oname=WebView2Loader.dll" "${LOADER}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}.exe"

  ; As the program itself registers it at every start, so that a link
  ; works before the first start.
  WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:lumaq control invitation"
  WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\${PROGRAM}.exe" "%1"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, as Apps & features reads it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  ; The exe first: while anything holds it, everything else stays, the entry in Apps & features included.
  ClearErrors
  Delete "$INSTDIR\${PROGRAM}.exe"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${PROGRAM}.exe cannot be removed: it is in use." /SD IDOK
    SetErrorLevel ${NOT_DONE}
    Quit
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${SCHEME_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
