// A stand-in for reg.exe on a Chinese Windows: it answers the Steam query in
// code page 936 (GBK), the OEM code page of the console a child started with
// no window gets, not in UTF-8 (whatever its parent's console uses).
#include <windows.h>

int main() {
    static const char answer[] =
        "\r\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\r\n"
        "    SteamPath    REG_SZ    D:\\\xd3\xce\xcf\xb7\\Steam\r\r\n\r\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), answer, sizeof answer - 1, &written, nullptr);
    return 0;
}
