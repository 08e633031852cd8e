@echo off
rem Unregisters the Lingavox Subtitles camera: the 64-bit DLL (on 64-bit Windows) and the 32-bit one.
rem A camera that is not registered is skipped; when one part fails the other is still removed, and
rem the script ends with a non-zero exit code. Asks for elevation when it lacks it.
setlocal EnableExtensions
set "here=%~dp0"
rem Run again elevated, the script has a window of its own: keep it open to be read.
set "qz_pause="
set "qz_exit=1"
if /i "%~1"=="/elevated" set "qz_pause=1"
set "qz_clsid={3BC04284-8A92-4527-9FC1-377B236E9233}"

call :elevate %*
if errorlevel 1 goto :end
if defined qz_relaunched exit /b %qz_relaunched_rc%

call :bitness
set "qz_failed="
if defined qz_os64 call :unregister "%qz_regsvr32_x64%" "%here%x64\QZCapture.dll" 64-bit /reg:64
if defined qz_os64 (
    call :unregister "%qz_regsvr32_x86%" "%here%x86\QZCapture.dll" 32-bit /reg:32
) else (
    call :unregister "%qz_regsvr32_x86%" "%here%x86\QZCapture.dll" 32-bit
)
if defined qz_failed (
    echo uninstall: stopped with errors; the camera may still be registered.
    set "qz_exit=1"
    goto :end
)
echo uninstall: done. The files in this folder may now be deleted.
set "qz_exit=0"
goto :end

:end
if defined qz_pause pause
exit /b %qz_exit%

rem ---- unregister REGSVR32 DLL LABEL [VIEW]
:unregister
reg query "HKCR\CLSID\%qz_clsid%\InprocServer32" %~4 >nul 2>&1
if errorlevel 1 (
    echo uninstall: the %~3 camera is not registered.
    exit /b 0
)
if not exist "%~2" (
    echo uninstall: "%~2" is missing, so the %~3 camera cannot unregister itself.
    set "qz_failed=1"
    exit /b 1
)
"%~1" /s /u "%~2"
set "qz_rc=%ERRORLEVEL%"
if not "%qz_rc%"=="0" (
    echo uninstall: unregistering the %~3 camera failed: "%~1" /s /u "%~2" answered %qz_rc%.
    set "qz_failed=1"
    exit /b 1
)
echo uninstall: unregistered the %~3 camera, %~2
exit /b 0

rem ---- bitness: which regsvr32 unregisters which DLL. A 32-bit cmd.exe on 64-bit Windows sees
rem SysWOW64 as System32 and reaches the real System32 only as Sysnative.
:bitness
set "qz_os64="
if /i "%PROCESSOR_ARCHITECTURE%"=="AMD64" set "qz_os64=1"
if /i "%PROCESSOR_ARCHITEW6432%"=="AMD64" set "qz_os64=1"
if defined qz_os64 (
    set "qz_regsvr32_x86=%SystemRoot%\SysWOW64\regsvr32.exe"
    if defined PROCESSOR_ARCHITEW6432 (
        set "qz_regsvr32_x64=%SystemRoot%\Sysnative\regsvr32.exe"
    ) else (
        set "qz_regsvr32_x64=%SystemRoot%\System32\regsvr32.exe"
    )
) else (
    set "qz_regsvr32_x86=%SystemRoot%\System32\regsvr32.exe"
)
exit /b 0

rem ---- elevate: returns at once when elevated; otherwise runs this script again elevated through
rem PowerShell, waits for it and sets qz_relaunched with its exit code. "net session" needs an
rem elevated administrator.
:elevate
"%SystemRoot%\System32\net.exe" session >nul 2>&1
if not errorlevel 1 exit /b 0
if /i "%~1"=="/elevated" (
    echo uninstall: still not elevated after asking; run this from an administrator command prompt.
    exit /b 1
)
echo uninstall: asking for administrator rights...
set "qz_self=%~f0"
set "qz_self=%qz_self:'=''%"
"%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -ExecutionPolicy Bypass -Command ^
    "try { $p = Start-Process -FilePath '%qz_self%' -ArgumentList '/elevated' -Verb RunAs -Wait -PassThru; exit $p.ExitCode } catch { exit 1 }"
set "qz_relaunched_rc=%ERRORLEVEL%"
set "qz_relaunched=1"
if not "%qz_relaunched_rc%"=="0" echo uninstall: the elevated run did not succeed, exit code %qz_relaunched_rc%.
exit /b 0
