@echo off
rem Registers the Lingavox Subtitles camera for this Windows: the 32-bit DLL (x86\QZCapture.dll) for
rem 32-bit applications, and on 64-bit Windows also the 64-bit DLL (x64\QZCapture.dll) for 64-bit
rem applications. The DLLs stay in this folder: registration records their path, so unpack the
rem package where it can stay (for example C:\Program Files\Lingavox Subtitles) before running this.
rem Registering writes to HKEY_LOCAL_MACHINE, so the script asks for elevation when it lacks it.
setlocal EnableExtensions
set "here=%~dp0"
rem Run again elevated, the script has a window of its own: keep it open to be read.
set "qz_pause="
set "qz_exit=1"
if /i "%~1"=="/elevated" set "qz_pause=1"

call :elevate %*
if errorlevel 1 goto :end
if defined qz_relaunched exit /b %qz_relaunched_rc%

call :bitness
if not exist "%here%x86\QZCapture.dll" (
    echo install: "%here%x86\QZCapture.dll" is missing; unpack the whole package again.
    set "qz_exit=1"
    goto :end
)
if defined qz_os64 if not exist "%here%x64\QZCapture.dll" (
    echo install: "%here%x64\QZCapture.dll" is missing; unpack the whole package again.
    set "qz_exit=1"
    goto :end
)

call :register "%qz_regsvr32_x86%" "%here%x86\QZCapture.dll" 32-bit
if errorlevel 1 goto :failed
if defined qz_os64 (
    call :register "%qz_regsvr32_x64%" "%here%x64\QZCapture.dll" 64-bit
) else (
    echo install: 32-bit Windows, so the 64-bit camera is not registered.
)
if errorlevel 1 goto :failed
echo install: done. Choose "Lingavox Subtitles" as the camera in your application.
set "qz_exit=0"
goto :end

:failed
echo install: stopped; the camera is not fully registered. Run uninstall.cmd to remove what was done.
set "qz_exit=1"

:end
if defined qz_pause pause
exit /b %qz_exit%

rem ---- register REGSVR32 DLL LABEL
:register
"%~1" /s "%~2"
set "qz_rc=%ERRORLEVEL%"
if not "%qz_rc%"=="0" (
    echo install: registering the %~3 camera failed: "%~1" /s "%~2" answered %qz_rc%.
    exit /b 1
)
echo install: registered the %~3 camera, %~2
exit /b 0

rem ---- bitness: which regsvr32 registers which DLL. A 32-bit cmd.exe on 64-bit Windows sees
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
    echo install: still not elevated after asking; run this from an administrator command prompt.
    exit /b 1
)
echo install: asking for administrator rights...
set "qz_self=%~f0"
set "qz_self=%qz_self:'=''%"
"%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -ExecutionPolicy Bypass -Command ^
    "try { $p = Start-Process -FilePath '%qz_self%' -ArgumentList '/elevated' -Verb RunAs -Wait -PassThru; exit $p.ExitCode } catch { exit 1 }"
set "qz_relaunched_rc=%ERRORLEVEL%"
set "qz_relaunched=1"
if not "%qz_relaunched_rc%"=="0" echo install: the elevated run did not succeed, exit code %qz_relaunched_rc%.
exit /b 0
