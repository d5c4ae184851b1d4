// What the built tool is expected to say, and a build tree to sweep, for
// the end-to-end tests of every host.
#ifndef PLENVAR_TESTING_TOOL_EXPECTATIONS_H_
#define PLENVAR_TESTING_TOOL_EXPECTATIONS_H_

#include <set>
#include <string>

#include "testing/temp_tree.h"

namespace plenvar::testing {

inline std::string announced(const std::string& argument) {
  return "Deleting garbage in: " + argument + "\n";
}
inline std::string reported(long count) {
  return "Items deleted: " + std::to_string(count) + "\n";
}

// A build tree with garbage at several depths, directories named like
// garbage, and files that only look like it.
inline void make_build_tree(const temp_tree& tree, const std::string& base = "") {
  for (const char* name : {
           "main.cpp", "notes.obj.bak", "A.OBJ", "x.tlogs", "README",
           "build.cache.obj", ".tmp", "Proj.sdf", "Proj.opensdf",
           "Debug/main.obj", "Debug/app.pdb", "Debug/app.ilk", "Debug/vc.idb", "Debug/app.exe",
           "Debug/build.log", "Debug/app.tlog/CL.read.1.tlog", "Debug/app.tlog/keep.txt",
           "Debug/app.tlog/app.lastbuildstate", "Debug/sub/deeper/x.dep",
           "Debug/sub/deeper/still/deeper/y.tmp", "Debug/sub/deeper/still/deeper/y.cpp",
           "ipch/x.ipch/a.ipch", "ipch/x.ipch/b.txt",
       }) {
    tree.make_file(base + name);
  }
  tree.make_dir(base + "empty.obj");
}

inline const std::set<std::string> kBuildTreeAfter = {
    "main.cpp", "notes.obj.bak", "A.OBJ", "x.tlogs", "README", "empty.obj/",
    "Debug/", "Debug/app.exe", "Debug/app.tlog/", "Debug/app.tlog/keep.txt",
    "Debug/sub/", "Debug/sub/deeper/", "Debug/sub/deeper/still/",
    "Debug/sub/deeper/still/deeper/", "Debug/sub/deeper/still/deeper/y.cpp",
    "ipch/", "ipch/x.ipch/", "ipch/x.ipch/b.txt",
};

}  // namespace plenvar::testing

#endif  // PLENVAR_TESTING_TOOL_EXPECTATIONS_H_
