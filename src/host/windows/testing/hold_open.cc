// plenvar_hold_open FILE: opens FILE without sharing, says "held", and keeps
// it open until its standard input ends. The tests use it to hold a file the
// way an IDE or a debugger does.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const HANDLE file = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD count = 0;
  WriteFile(output, "held\n", 5, &count, nullptr);
  CloseHandle(output);  // the reader sees the end of what it says
  char ignored;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ignored, 1, &count, nullptr) && count > 0) {
  }
  CloseHandle(file);
  return 0;
}
