; The Windows installer: the operator window and the command line under
; Program Files, a Start-menu entry, an uninstaller that Windows lists, and
; the command line on the PATH only when asked for (the component, or /PATH=yes).
;
;   makensis -DVERSION=2.0.0 -DDIST=dist -DOUTFILE=dist/veloxa-2.0.0-setup.exe install/windows/veloxa.nsi
;
;   setup.exe [/S] [/PATH=yes|no] [/D=C:\folder]      (/D= comes last)
;   uninstall.exe [/S] _?=C:\folder                   (_?= comes last)
;
; Exit codes, of both: 0 done, 1 cancelled, 2 failed (a program in use, a bad
; option), 740 no administrator's rights.

!ifndef VERSION
  !error "the version is missing: makensis -DVERSION=x.y.z"
!endif
!ifndef DIST
  !error "the folder of veloxa.exe and veloxa-cli.exe is missing: makensis -DDIST=folder"
!endif
!ifndef OUTFILE
  !error "the installer's name is missing: makensis -DOUTFILE=setup.exe"
!endif

Unicode true
; The programs are 64-bit, and so is the installer: it sees the 64-bit
; registry and Program Files without redirection.
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Veloxa"
!define ENV_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
; HKEY_LOCAL_MACHINE as the 64-bit handle value the registry API expects (sign-extended).
!define HKLM_HANDLE -2147483646
!define KEY_QUERY_SET 3 ; KEY_QUERY_VALUE | KEY_SET_VALUE
!define REG_EXPAND_SZ 2

Name "Veloxa ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Veloxa"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "Veloxa ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Veloxa"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Veloxa ${VERSION} setup"
VIAddVersionKey "CompanyName" "Veloxa"
VIAddVersionKey "LegalCopyright" "Veloxa"

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include WinMessages.nsh

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; ---- the machine's PATH ----
; The value is often longer than NSIS's strings (1024 characters), which would
; cut it short: it is read and written whole with the registry API, into
; buffers of its own size, and taken apart in place.

; Walks the ;-separated entries of the text at $R0. Counts in $R4 the entries
; equal to $R2 (letter case aside); with $R1 a buffer, copies every entry but
; match number $R3 there, separators and empty entries as they were.
!macro PATH_ENTRIES PREFIX
Function ${PREFIX}PathEntries
  StrCpy $R4 0
  StrCpy $R5 $R0 ; the entry
  StrCpy $R8 1   ; nothing copied yet
  ${Do}
    System::Call "shlwapi::StrChrW(p R5, i 59) p .R6"
    ${If} $R6 != 0
      System::Call "*$R6(&i2 0)" ; the entry ends here for the comparison
    ${EndIf}
    StrCpy $R9 0
    ; Ordinal, letter case aside: no language's rules make two names equal.
    System::Call "kernel32::CompareStringOrdinal(p R5, i -1, w R2, i -1, i 1) i .R7"
    ${If} $R7 = 2 ; CSTR_EQUAL
      IntOp $R4 $R4 + 1
      ${If} $R4 = $R3
        StrCpy $R9 1
      ${EndIf}
    ${EndIf}
    ${If} $R1 != 0
    ${AndIf} $R9 = 0
      ${If} $R8 = 0
        System::Call "kernel32::lstrcatW(p R1, w ';')"
      ${EndIf}
      System::Call "kernel32::lstrcatW(p R1, p R5)"
      StrCpy $R8 0
    ${EndIf}
    ${If} $R6 == 0
      ${Break}
    ${EndIf}
    System::Call "*$R6(&i2 59)"
    IntPtrOp $R5 $R6 + 2
  ${Loop}
FunctionEnd
!macroend
!insertmacro PATH_ENTRIES ""
!insertmacro PATH_ENTRIES "un."

Var PathKey  ; the open environment key
Var PathType ; REG_EXPAND_SZ, or what the value was
Var PathText ; the value, in a zeroed buffer

; Opens the environment key and reads PATH into a buffer with room for
; EXTRA more bytes. Errors set when the key cannot be opened for writing.
!macro READ_PATH EXTRA
  System::Call "advapi32::RegOpenKeyExW(p ${HKLM_HANDLE}, w '${ENV_KEY}', i 0, i ${KEY_QUERY_SET}, *p .R7) i .R1"
  ${If} $R1 <> 0
    SetErrors
  ${Else}
    StrCpy $PathKey $R7
    System::Call "advapi32::RegQueryValueExW(p $PathKey, w 'PATH', p 0, *i .R3, p 0, *i 0 R2) i .R1"
    ${If} $R1 <> 0
      StrCpy $R2 0
      StrCpy $R3 ${REG_EXPAND_SZ}
    ${EndIf}
    StrCpy $PathType $R3
    IntOp $R6 $R2 + ${EXTRA}
    IntOp $R6 $R6 + 4
    System::Alloc $R6
    Pop $PathText
    ${If} $R2 > 0
      System::Call "advapi32::RegQueryValueExW(p $PathKey, w 'PATH', p 0, *i .R3, p $PathText, *i R2) i .R1"
    ${EndIf}
  ${EndIf}
!macroend

!macro WRITE_PATH BUFFER
  System::Call "kernel32::lstrlenW(p ${BUFFER}) i .R2"
  IntOp $R2 $R2 + 1
  IntOp $R2 $R2 * 2
  System::Call "advapi32::RegSetValueExW(p $PathKey, w 'PATH', i 0, i $PathType, p ${BUFFER}, i R2) i .R1"
  ${If} $R1 <> 0
    SetErrors
  ${EndIf}
  ; Programs started from now on see the new PATH.
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
!macroend

!macro CLOSE_PATH
  System::Free $PathText
  System::Call "advapi32::RegCloseKey(p $PathKey)"
!macroend

; $INSTDIR at the end of the machine's PATH, unless it is there already;
; what was added is recorded, so that the uninstaller removes that and nothing else.
Function AddToPath
  StrLen $0 $INSTDIR
  IntOp $0 $0 + 2
  IntOp $0 $0 * 2
  ClearErrors
  !insertmacro READ_PATH $0
  ${If} ${Errors}
    DetailPrint "The PATH could not be changed: its registry key cannot be opened."
    Return
  ${EndIf}
  StrCpy $R0 $PathText
  StrCpy $R1 0
  StrCpy $R2 $INSTDIR
  StrCpy $R3 0
  Call PathEntries
  ${If} $R4 > 0
    DetailPrint "The PATH holds $INSTDIR already."
  ${Else}
    ; A separator unless the value is empty or ends in one.
    System::Call "kernel32::lstrlenW(p $PathText) i .R1"
    ${If} $R1 > 0
      IntOp $R1 $R1 - 1
      IntOp $R1 $R1 * 2
      IntPtrOp $R1 $PathText + $R1
      System::Call "*$R1(&i2 .R2)"
      ${If} $R2 <> 59
        System::Call "kernel32::lstrcatW(p $PathText, w ';')"
      ${EndIf}
    ${EndIf}
    System::Call "kernel32::lstrcatW(p $PathText, w '$INSTDIR')"
    ClearErrors
    !insertmacro WRITE_PATH $PathText
    ${If} ${Errors}
      DetailPrint "The PATH could not be changed."
    ${Else}
      WriteRegStr HKLM "${UNINST_KEY}" "PathEntry" "$INSTDIR"
      DetailPrint "Added to the PATH: $INSTDIR"
    ${EndIf}
  ${EndIf}
  !insertmacro CLOSE_PATH
FunctionEnd

; Takes out the entry the installer added: the last one equal to it, as it
; was added at the end; entries the user added or changed stay.
Function un.RemoveFromPath
  ReadRegStr $0 HKLM "${UNINST_KEY}" "PathEntry"
  ${If} $0 == ""
    Return
  ${EndIf}
  ClearErrors
  !insertmacro READ_PATH 0
  ${If} ${Errors}
    DetailPrint "The PATH could not be changed: its registry key cannot be opened."
    Return
  ${EndIf}
  StrCpy $R0 $PathText
  StrCpy $R1 0
  StrCpy $R2 $0
  StrCpy $R3 0
  Call un.PathEntries
  ${If} $R4 > 0
    StrCpy $R3 $R4
    System::Call "kernel32::lstrlenW(p $PathText) i .R1"
    IntOp $R1 $R1 + 1
    IntOp $R1 $R1 * 2
    System::Alloc $R1
    Pop $1
    StrCpy $R0 $PathText
    StrCpy $R1 $1
    StrCpy $R2 $0
    Call un.PathEntries
    ClearErrors
    !insertmacro WRITE_PATH $1
    ${If} ${Errors}
      DetailPrint "The PATH could not be changed."
    ${Else}
      DetailPrint "Removed from the PATH: $0"
    ${EndIf}
    System::Free $1
  ${EndIf}
  !insertmacro CLOSE_PATH
FunctionEnd

; ---- installation ----

Var PreviousDir

; A program that cannot be replaced (it is running) fails the installation,
; in silent mode too, rather than leaving the older one in place.
!macro INSTALL_PROGRAM NAME
  ClearErrors
  File "${DIST}/${NAME}"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "$INSTDIR\${NAME} cannot be written. Close Veloxa and run the setup again." /SD IDOK
    SetErrorLevel 2
    Abort "$INSTDIR\${NAME} cannot be written"
  ${EndIf}
!macroend

Section "-previous installation"
  ; An earlier installation leaves first, with its PATH entry: it runs in
  ; its place (_?=) so that ExecWait waits for it.
  ${If} $PreviousDir != ""
  ${AndIf} ${FileExists} "$PreviousDir\uninstall.exe"
    DetailPrint "Removing the installation in $PreviousDir"
    ExecWait '"$PreviousDir\uninstall.exe" /S _?=$PreviousDir' $0
    ${If} $0 <> 0
      MessageBox MB_ICONSTOP "The installation in $PreviousDir cannot be removed (is Veloxa running?)." /SD IDOK
      SetErrorLevel 2
      Abort "the earlier installation cannot be removed"
    ${EndIf}
    Delete "$PreviousDir\uninstall.exe"
    RMDir "$PreviousDir"
  ${EndIf}
SectionEnd

Section "Veloxa (required)" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  !insertmacro INSTALL_PROGRAM veloxa.exe
  !insertmacro INSTALL_PROGRAM veloxa-cli.exe
  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\Veloxa.lnk" "$INSTDIR\veloxa.exe" "" "$INSTDIR\veloxa.exe" 0 SW_SHOWNORMAL "" \
                 "Program, verify and read back ignition units"
SectionEnd

Section /o "Command line on the PATH" SecPath
  Call AddToPath
SectionEnd

!macro ADD_SIZE FILE
  FileOpen $1 "${FILE}" r
  FileSeek $1 0 END $2
  FileClose $1
  IntOp $0 $0 + $2
!macroend

Section "-registration"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "Veloxa"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\veloxa.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "Veloxa"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  ; In place (_?=, last and unquoted): started without it, the uninstaller
  ; hands the removal to a copy of itself in the temporary folder, which stays
  ; there, and returns 0 at once, whatever the copy then does. In place, whoever
  ; starts it waits for the removal and gets its exit code.
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ; In KiB, of what this installation put there, rounded up.
  StrCpy $0 1023
  !insertmacro ADD_SIZE "$INSTDIR\veloxa.exe"
  !insertmacro ADD_SIZE "$INSTDIR\veloxa-cli.exe"
  !insertmacro ADD_SIZE "$INSTDIR\uninstall.exe"
  IntOp $0 $0 / 1024
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

; Program Files and the machine's registry need an administrator; without one,
; nothing is begun.
!macro NEED_ADMIN
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_ICONSTOP "This needs an administrator's rights." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
!macroend

Function .onInit
  !insertmacro NEED_ADMIN
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PATH=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 == "yes"
      SectionSetFlags ${SecPath} ${SF_SELECTED}
    ${ElseIf} $R1 == "no"
      SectionSetFlags ${SecPath} 0
    ${Else}
      MessageBox MB_ICONSTOP "/PATH= takes yes or no, not '$R1'." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  ReadRegStr $PreviousDir HKLM "${UNINST_KEY}" "InstallLocation"
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "The operator window (Start menu: Veloxa) and the command line veloxa-cli."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} "Adds the folder to the PATH of all users, so that veloxa-cli runs from any command prompt."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; ---- removal ----

; A program that is running cannot be opened for writing: then nothing is
; removed, and the uninstaller says why and fails.
!macro REFUSE_IF_RUNNING NAME
  ${If} ${FileExists} "$INSTDIR\${NAME}"
    ClearErrors
    FileOpen $1 "$INSTDIR\${NAME}" a
    ${If} ${Errors}
      MessageBox MB_ICONSTOP "$INSTDIR\${NAME} is in use. Close Veloxa and uninstall again." /SD IDOK
      SetErrorLevel 2
      Abort "$INSTDIR\${NAME} is in use"
    ${EndIf}
    FileClose $1
  ${EndIf}
!macroend

Function un.onInit
  !insertmacro NEED_ADMIN
FunctionEnd

Section "Uninstall"
  !insertmacro REFUSE_IF_RUNNING veloxa.exe
  !insertmacro REFUSE_IF_RUNNING veloxa-cli.exe
  Delete "$INSTDIR\veloxa.exe"
  Delete "$INSTDIR\veloxa-cli.exe"
  Call un.RemoveFromPath
  SetShellVarContext all
  Delete "$SMPROGRAMS\Veloxa.lnk"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ; Run in place (_?=), the uninstaller cannot remove a program that runs, itself
  ; included: it and the folder stay, unless the caller that waited removes them
  ; (the installer does, for an earlier installation). Run from a copy, it goes.
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
