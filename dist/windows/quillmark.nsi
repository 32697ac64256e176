; The per-user Windows installer (makensis). Defines from the build: VERSION, PAYLOAD (the
; build's payload.nsh: the programs to install and remove, MENU_PROGRAM the Start-menu
; entry opens), OUTFILE.
;   Quillmark-<version>-windows-amd64-setup.exe          asks nothing, installs
;   ... /S                                               silent install
;   ... /S /UPDATE                                       silent, as the update helper runs it:
;                                                        the language chosen at the first
;                                                        install is kept
Unicode true
; A 64-bit installer: Quillmark is built for x86-64 only, and it installs without WoW64.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
Name "Quillmark"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quillmark"
; The folder the update helper reads back; a second install goes to the same place.
InstallDirRegKey HKCU "Software\Quillmark" "InstallDir"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "Quillmark"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Quillmark installer"

!include "${PAYLOAD}"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmark"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/UPDATE" $R1
  ${If} ${Errors}
    StrCpy $R1 "install"
  ${Else}
    StrCpy $R1 "update"
  ${EndIf}

  SetOutPath "$INSTDIR"
  !insertmacro QuillmarkInstallFiles
  WriteRegStr HKCU "Software\Quillmark" "InstallDir" "$INSTDIR"

  ; The page's first language: Chinese unless the system's language is another.
  ${IfNot} ${FileExists} "$INSTDIR\installer-language.txt"
  ${OrIf} $R1 == "install"
    IntOp $0 $LANGUAGE & 0x3ff
    ${If} $0 == 4  ; LANG_CHINESE
      StrCpy $1 "zh"
    ${Else}
      StrCpy $1 "en"
    ${EndIf}
    FileOpen $2 "$INSTDIR\installer-language.txt" w
    FileWrite $2 $1
    FileClose $2
  ${EndIf}

  CreateShortcut "$SMPROGRAMS\Quillmark.lnk" "$INSTDIR\${MENU_PROGRAM}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Quillmark"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quillmark"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quillmark.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The user's data (the roaming Quillmark folder, the tokens in the Credential Manager)
; stays: a later install finds the account signed in.
Section "Uninstall"
  !insertmacro QuillmarkRemoveFiles
  Delete "$INSTDIR\installer-language.txt"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Quillmark.lnk"
  ; Start at login would point at a program that is gone.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "Quillmark"
  DeleteRegKey HKCU "Software\Quillmark"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
