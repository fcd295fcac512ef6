; NUO-VPN-Setup.exe: installs NUO VPN into Program Files\NUO VPN with its tunnel programs, a
; Start-menu shortcut, an uninstaller and an entry in Apps & features. "/S" runs it silently (the
; update checker starts it so). It first waits for a running NUO VPN to end, and replaces the
; program as a whole: the new files are unpacked beside the old folder and swapped in by renames,
; so a failure at any point leaves the previous program as it was.
;
; Defines given by the build: VERSION, PROGRAM (NUO VPN.exe), ICON, OUTFILE and, when the build
; has them, TUNNEL_PROGRAMS (a folder with xray.exe, tun2socks.exe and wintun.dll).

Unicode true
Target amd64-unicode
!include "LogicLib.nsh"

!define PRODUCT "NUO VPN"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\NUO VPN"
!define INSTANCE_MUTEX "Global\NUO_VPN_SingleInstance_v3"
!define WAIT_TENTHS 600  ; how long a running program may take to end: 60 s

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Waits while the program's single-instance mutex exists (the program holds it until its process
; has ended). Gives up after WAIT_TENTHS tenths of a second: exit code 2, nothing changed.
!macro WAIT_FOR_PROGRAM un
Function ${un}WaitForProgram
  StrCpy $R1 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p.R0 ?e'
    Pop $R2
    ${If} $R0 P<> 0
      System::Call 'kernel32::CloseHandle(p R0)'
    ${ElseIf} $R2 <> 5  ; not "access denied": there is no such mutex, the program has ended
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 >= ${WAIT_TENTHS}
      MessageBox MB_ICONSTOP "${PRODUCT} is still running. Quit it from its icon in the notification area and try again." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_PROGRAM ""
!insertmacro WAIT_FOR_PROGRAM "un."

Function FailInstall
  MessageBox MB_ICONSTOP "${PRODUCT} could not be installed: $R9. The previous installation is unchanged." /SD IDOK
  SetErrorLevel 3
  Quit
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetRegView 64
  Call WaitForProgram

  StrCpy $0 "$INSTDIR.new"
  StrCpy $1 "$INSTDIR.old"
  RMDir /r "$0"
  ClearErrors
  SetOutPath "$0"
  File "/oname=${PRODUCT}.exe" "${PROGRAM}"
  File "/oname=nuo-vpn-tool.exe" "${TOOL}"
!ifdef TUNNEL_PROGRAMS
  SetOutPath "$0\xray"
  File "${TUNNEL_PROGRAMS}\xray.exe"
  File "${TUNNEL_PROGRAMS}\tun2socks.exe"
  File "${TUNNEL_PROGRAMS}\wintun.dll"
!endif
  WriteUninstaller "$0\Uninstall.exe"
  ; Leave the new folder before it is renamed: a process cannot rename its working directory.
  SetOutPath "$TEMP"
  ${If} ${Errors}
    RMDir /r "$0"
    StrCpy $R9 "the files could not be written"
    Call FailInstall
  ${EndIf}

  ${If} ${FileExists} "$INSTDIR\*.*"
    RMDir /r "$1"
    ClearErrors
    Rename "$INSTDIR" "$1"
    ${If} ${Errors}
      RMDir /r "$0"
      StrCpy $R9 "the installed program is in use"
      Call FailInstall
    ${EndIf}
  ${EndIf}
  ClearErrors
  Rename "$0" "$INSTDIR"
  ${If} ${Errors}
    Rename "$1" "$INSTDIR"
    RMDir /r "$0"
    StrCpy $R9 "the new program could not be put in place"
    Call FailInstall
  ${EndIf}
  RMDir /r "$1"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PRODUCT}.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${PRODUCT}.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  Call un.WaitForProgram
  ; Exactly what the installer put there; whatever else lies in the folder stays.
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${PRODUCT}.exe"
  Delete "$INSTDIR\nuo-vpn-tool.exe"
  Delete "$INSTDIR\xray\xray.exe"
  Delete "$INSTDIR\xray\tun2socks.exe"
  Delete "$INSTDIR\xray\wintun.dll"
  RMDir "$INSTDIR\xray"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
