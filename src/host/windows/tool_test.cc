// End-to-end on Windows: the built tool on real temporary trees, with what
// only Windows has: files held open by other programs, and what the
// executable says of itself.
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "testing/run_tool.h"
#include "testing/temp_tree.h"
#include "testing/tool_expectations.h"

namespace plenvar {
namespace {

using testing::announced;
using testing::reported;
using testing::run_tool;
using testing::temp_tree;
using testing::tool_run;
namespace fs = boost::filesystem;
// The commonest failure on Windows: an IDE or a debugger holds a program
// database open. The sweep reports it with the path and the reason and goes on.
TEST(Tool, AFileHeldOpenByAnotherProgramIsReportedAndTheSweepGoesOn) {
  temp_tree tree;
  tree.make_file("Debug/源.pdb");
  tree.make_file("Debug/main.obj");
  tree.make_file("Debug/app.ilk");
  const fs::path held_path = tree / "Debug" / "源.pdb";
  const std::string root = tree.root().string();
  tool_run run;
  {
    const testing::held_file held(held_path);
    run = run_tool({root});
  }
  const std::string reason =
      boost::system::error_code(ERROR_SHARING_VIOLATION, boost::system::system_category())
          .message();
  EXPECT_EQ(run.out, announced(root) + reported(2));
  EXPECT_EQ(run.err, "Error. Cannot remove " + held_path.string() + ": " + reason + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(tree.entries(), (std::set<std::string>{"Debug/", "Debug/源.pdb"}));
}

// What Windows shows of the executable in its Properties and asks of it when
// it starts, read back as Windows reads it.
TEST(Tool, TheExecutableSaysWhatItIsAndAsksForNoElevation) {
  const std::wstring exe = fs::path(PLENVAR_BINARY).wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource: error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  auto value = [&](const wchar_t* name) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &length)) {
      return std::string("(none)");
    }
    return fs::path(std::wstring(text, length > 0 ? length - 1 : 0)).string();
  };
  EXPECT_EQ(value(L"ProductName"), "plenvar");
  EXPECT_EQ(value(L"ProductVersion"), PLENVAR_VERSION);
  EXPECT_EQ(value(L"FileVersion"), PLENVAR_VERSION);
  EXPECT_EQ(value(L"OriginalFilename"), "plenvar.exe");
  EXPECT_NE(value(L"FileDescription"), "(none)");
  EXPECT_NE(value(L"LegalCopyright").find("MIT licence"), std::string::npos);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  EXPECT_EQ(std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(HIWORD(fixed->dwFileVersionLS)),
            PLENVAR_VERSION);

  const HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(image, nullptr);
  const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no application manifest";
  const char* manifest = static_cast<const char*>(LockResource(LoadResource(image, found)));
  const std::string text(manifest, SizeofResource(image, found));
  FreeLibrary(image);
  EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos) << text;
  EXPECT_NE(text.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos)
      << "Windows 10 and 11 are not declared: " << text;
}

}  // namespace
}  // namespace plenvar
