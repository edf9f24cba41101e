; The Windows setup program: a per-user installation that needs no administrator rights.
;
;   makensis -DSTAGE=<Windows stage folder> -DSERVER=<server folder> -DOUTDIR=<folder> \
;            packaging/windows/quillora-local.nsi
;
; STAGE holds quillora-local.exe, WebView2Loader.dll and resources/node/node.exe as the Windows
; build lays them out; SERVER is the folder holding local-server/index.js; the setup program
; is written to OUTDIR as Quillora-Local-<version>-setup.exe. scripts/package.sh passes all
; three. Relative paths below are relative to this file's folder.
;
; The program goes to %LOCALAPPDATA%\Programs\Quillora Local. The user's data folder,
; %APPDATA%\Quillora Local, holds the hall's sales, and %LOCALAPPDATA%\com.quillora.local\WebView2
; what the pages keep (the cashier's login cookie, local storage): neither installing,
; upgrading nor uninstalling ever touches either.

Unicode true
; A 64-bit setup program for a 64-bit program: Windows itself refuses it on a 32-bit system.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

; The version is the product's own, read from the one place that holds it. Only a test that
; needs an "older" setup program passes its own.
!ifndef VERSION
  !searchparse /file "../../launcher/app.json" `"version": "` VERSION `"`
!endif
!ifndef STAGE
  !error "STAGE must name the Windows stage folder"
!endif
!ifndef SERVER
  !error "SERVER must name the server folder"
!endif
!ifndef OUTDIR
  !error "OUTDIR must name the folder to write the setup program to"
!endif

!define PRODUCT "Quillora Local"
!define PUBLISHER "Quillora"
!define EXE "quillora-local.exe"
!define UNINSTALLER "desinstalar.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The WebView2 runtime registers its version as "pv" under this client key: per machine in
; the 32-bit registry view, per user under HKCU.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
!define WEBVIEW2_CAPTION "Falta Microsoft Edge WebView2"
; The program opens with the user's session through a value of the user's Run key, named after
; the product (the task manager's list of start-up programs shows it, and turning it off there
; keeps working across upgrades, since the name stays). Whether the user wants it is recorded
; beside the uninstall entry, so that an upgrade keeps the choice even when the value is gone.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define AUTOSTART_TEXT "Abrir ${PRODUCT} al iniciar sesión"
!define AUTOSTART_CHOICE "AbrirAlIniciarSesion"

Name "${PRODUCT}"
OutFile "${OUTDIR}/Quillora-Local-${VERSION}-setup.exe"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "Instalación de ${PRODUCT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "© ${PUBLISHER}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ICON "../../launcher/icons/icon.ico"
!define MUI_UNICON "../../launcher/icons/icon.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir ${PRODUCT}"
; The finish page's second check box is the start with the session: checked for a new
; installation, as the user left it for an upgrade.
!define MUI_FINISHPAGE_SHOWREADME ""
!define MUI_FINISHPAGE_SHOWREADME_TEXT "${AUTOSTART_TEXT}"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION AutostartChecked
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE FinishPageLeave

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

; $0 = the runtime's version, or "" when none is installed. A version of 0.0.0.0 is what an
; interrupted or removed runtime leaves behind.
!macro FindWebView2
  SetRegView 32
  ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
  SetRegView lastused
!macroend

;; The start with the session ---------------------------------------------------------------

; 1: the program opens with the session; 0: it does not. Decided in .onInit, changed by the
; finish page's check box, carried out by ApplyAutostart.
Var Autostart

; $Autostart as the user wants it before any page: a new installation opens with the session;
; an upgrade of one that recorded the choice keeps the Run value as it is now (present or gone);
; /SINARRANQUE turns it off.
!macro DecideAutostart
  StrCpy $Autostart 1
  ClearErrors
  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "${AUTOSTART_CHOICE}"
  ${IfNot} ${Errors}
  ${AndIf} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
    ${If} ${Errors}
      StrCpy $Autostart 0
    ${EndIf}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SINARRANQUE" $1
  ${IfNot} ${Errors}
    StrCpy $Autostart 0
  ${EndIf}
!macroend

Function ApplyAutostart
  ${If} $Autostart = 1
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}"'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "${AUTOSTART_CHOICE}" $Autostart
FunctionEnd

Function FinishPageShow
  ${If} $Autostart = 0
    SendMessage $mui.FinishPage.ShowReadme ${BM_SETCHECK} ${BST_UNCHECKED} 0
  ${EndIf}
FunctionEnd

Function FinishPageLeave
  SendMessage $mui.FinishPage.ShowReadme ${BM_GETCHECK} 0 0 $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $Autostart 1
  ${Else}
    StrCpy $Autostart 0
  ${EndIf}
  Call ApplyAutostart
FunctionEnd

; Done by FinishPageLeave already, which also sees the box unchecked.
Function AutostartChecked
FunctionEnd

;; The running program ----------------------------------------------------------------------
;
; The program holds a mutex while it runs, named after the folder it runs from:
; "Local\Quillora-Local-" and eight upper-case hexadecimal digits of FNV-1a (32 bits, offset
; basis 0x811C9DC5 = -2128831035, prime 16777619), one step per UTF-16 unit of the folder's
; long path (GetLongPathNameW; as given when that fails), ASCII letters taken in upper case,
; trailing backslashes left out. launcher/src/instance.hpp computes the same name.
;
; Neither the setup program nor the uninstaller changes a file while the program runs: they
; say so and offer Retry and Cancel, and a silent run ends with status 2 at once. A server of
; this installation left running by a launcher that was killed outright (a node.exe under
; $INSTDIR\resources\node) is ended first, as the launcher would end it. A copy started with
; more rights (as administrator) is seen as well: its mutex refuses us (ERROR_ACCESS_DENIED),
; and a server of it that we may look at but not end stops the setup with its own message.
!define INSTANCE_BUSY_STATUS 2
!define INSTANCE_OPEN_TEXT "${PRODUCT} está abierto. Ciérrelo (cierre su ventana) y pulse Reintentar para continuar, o pulse Cancelar para salir sin cambiar nada."
!define SERVER_LEFT_TEXT "No se pudo cerrar el servidor de ${PRODUCT} que sigue en marcha. Ciérrelo y pulse Reintentar para continuar, o pulse Cancelar para salir sin cambiar nada."
!define SERVER_LOCKED_TEXT "Sigue en marcha un servidor de ${PRODUCT} iniciado con más permisos (como administrador), que este programa no puede cerrar. Ciérrelo o reinicie el equipo, y pulse Reintentar para continuar, o pulse Cancelar para salir sin cambiar nada."

!macro INSTANCE_FUNCTIONS un
; $INSTDIR's long path, without trailing backslashes -> $R0; the program's mutex name -> $R1.
Function ${un}InstanceName
  System::Call 'kernel32::GetLongPathNameW(w "$INSTDIR", w .r0, i ${NSIS_MAX_STRLEN}) i .r1'
  ${If} $1 = 0
  ${OrIf} $1 >= ${NSIS_MAX_STRLEN}
    StrCpy $0 "$INSTDIR"
  ${EndIf}
  ${Do}
    StrCpy $1 $0 1 -1
    ${If} $1 != "\"
    ${AndIf} $1 != "/"
      ${Break}
    ${EndIf}
    StrCpy $0 $0 -1
  ${Loop}
  StrCpy $R0 $0
  ; The path's UTF-16 units are read back from a copy of it in memory.
  StrLen $3 $0
  IntOp $3 $3 + 1
  System::Call '*(&w$3 r0) p .r4'
  StrCpy $6 $4
  StrCpy $2 -2128831035
  ${Do}
    System::Call '*$6(&i2 .r7)'
    IntOp $7 $7 & 0xFFFF
    ${If} $7 = 0
      ${Break}
    ${EndIf}
    ${If} $7 >= 97
    ${AndIf} $7 <= 122
      IntOp $7 $7 - 32
    ${EndIf}
    IntOp $2 $2 ^ $7
    IntOp $2 $2 * 16777619
    IntPtrOp $6 $6 + 2
  ${Loop}
  System::Free $4
  IntFmt $2 "%08X" $2
  StrCpy $R1 "Local\Quillora-Local-$2"
FunctionEnd

; Ends every process whose image lies under $R0\resources\node\; $R2 = how many would not end,
; $R5 = how many of them we may not even ask to end.
Function ${un}EndLeftoverServers
  StrCpy $R2 0
  StrCpy $R5 0
  StrCpy $R3 "$R0\resources\node\"
  StrLen $R4 $R3
  System::Alloc 65536
  Pop $1
  System::Call 'kernel32::K32EnumProcesses(p r1, i 65536, *i .r2) i .r3'
  ${If} $3 != 0
    IntOp $2 $2 / 4
    StrCpy $4 0
    ${While} $4 < $2
      IntOp $5 $4 * 4
      IntPtrOp $5 $1 + $5
      System::Call '*$5(i .r6)'
      ; Its image first, with PROCESS_QUERY_LIMITED_INFORMATION alone, which a process with
      ; more rights still grants; the right to end it is asked only of ours.
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r6) p .r7'
      ${If} $7 != 0
        StrCpy $8 ${NSIS_MAX_STRLEN}
        System::Call 'kernel32::QueryFullProcessImageNameW(p r7, i 0, w .r9, *i r8) i .r3'
        System::Call 'kernel32::CloseHandle(p r7)'
        StrCpy $9 $9 $R4
        ${If} $3 != 0
        ${AndIf} $9 == $R3
          ; PROCESS_TERMINATE | SYNCHRONIZE
          System::Call 'kernel32::OpenProcess(i 0x100001, i 0, i r6) p .r7'
          ${If} $7 == 0
            ; Ours, and out of our reach: never counted as gone.
            IntOp $R2 $R2 + 1
            IntOp $R5 $R5 + 1
          ${Else}
            System::Call 'kernel32::TerminateProcess(p r7, i 1)'
            System::Call 'kernel32::WaitForSingleObject(p r7, i 10000) i .r3'
            ${If} $3 != 0
              IntOp $R2 $R2 + 1
            ${EndIf}
            System::Call 'kernel32::CloseHandle(p r7)'
          ${EndIf}
        ${EndIf}
      ${EndIf}
      IntOp $4 $4 + 1
    ${EndWhile}
  ${EndIf}
  System::Free $1
FunctionEnd

; Returns once the program is closed and no server of ours is left; otherwise quits, having
; changed nothing (silent: status ${INSTANCE_BUSY_STATUS}; interactive: the user's Cancel).
Function ${un}EnsureProgramClosed
  Call ${un}InstanceName
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w R1) p .r0 ?e'
    Pop $2
    ${If} $0 != 0
      System::Call 'kernel32::CloseHandle(p r0)'
      StrCpy $1 "${INSTANCE_OPEN_TEXT}"
    ${ElseIf} $2 = 5
      ; ERROR_ACCESS_DENIED: the mutex exists, held by a copy running with more rights.
      StrCpy $1 "${INSTANCE_OPEN_TEXT}"
    ${Else}
      Call ${un}EndLeftoverServers
      ${If} $R2 = 0
        ${Break}
      ${EndIf}
      StrCpy $1 "${SERVER_LEFT_TEXT}"
      ${If} $R5 > 0
        StrCpy $1 "${SERVER_LOCKED_TEXT}"
      ${EndIf}
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel ${INSTANCE_BUSY_STATUS}
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$1" IDRETRY again
    SetErrorLevel ${INSTANCE_BUSY_STATUS}
    Quit
    again:
  ${Loop}
FunctionEnd
!macroend
!insertmacro INSTANCE_FUNCTIONS ""
!insertmacro INSTANCE_FUNCTIONS "un."

Function un.onInit
  Call un.EnsureProgramClosed
FunctionEnd

Function .onInit
  Call EnsureProgramClosed
  !insertmacro DecideAutostart
  ; The program cannot show its window without the runtime, and we may not ship Microsoft's
  ; installer: tell the user what is missing and where to get it, then go on installing.
  !insertmacro FindWebView2
  ${If} $0 == ""
  ${AndIfNot} ${Silent}
    System::Call 'user32::MessageBoxW(p 0, w "${PRODUCT} muestra sus pantallas con Microsoft Edge WebView2 Runtime, que no está instalado en este equipo.$\r$\n$\r$\nDescárguelo gratis de Microsoft en ${WEBVIEW2_URL} (Evergreen Runtime) e instálelo antes de abrir ${PRODUCT}. La instalación de ${PRODUCT} continuará igualmente.$\r$\n$\r$\n¿Abrir ahora la página de descarga?", w "${WEBVIEW2_CAPTION}", i 0x34) i .r1'
    ${If} $1 == 6 ; IDYES
      ExecShell "open" "${WEBVIEW2_URL}"
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "${PRODUCT}"
  ; Once more right before the first change: the program may have been opened since the setup
  ; program started.
  Call EnsureProgramClosed
  SetOutPath "$INSTDIR"
  ; An upgrade replaces the whole program, the server included, so no file of an older
  ; version stays behind: only in a folder that holds our program already, and only our own
  ; folder in it (the data folder lives elsewhere).
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    RMDir /r "$INSTDIR\resources"
  ${EndIf}
  File "${STAGE}/${EXE}"
  File "${STAGE}/WebView2Loader.dll"
  SetOutPath "$INSTDIR\resources\node"
  File "${STAGE}/resources/node/node.exe"
  SetOutPath "$INSTDIR\resources\app"
  File /r "${SERVER}/*"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  ; A silent installation has no finish page: the choice made in .onInit stands.
  Call ApplyAutostart
SectionEnd

; Removes what the setup program put there and nothing else: the folder itself goes only when
; it is empty afterwards (someone may have chosen a folder that holds other things), and
; neither the data folder under %APPDATA% nor the web view's data is ever named here.
Section "Uninstall"
  Call un.EnsureProgramClosed
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
SectionEnd
