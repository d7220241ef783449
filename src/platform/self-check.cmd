@echo off
rem Kestrune host assistant: runs the self-check and keeps this window open,
rem so that its report can be selected and copied. The report is the same
rem whatever the console code page is; this file stays ASCII, since cmd.exe
rem reads it in that code page.
"%~dp0kestrune-host.exe" --self-check
echo.
pause
