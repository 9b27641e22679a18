// The shape of the source tree: no unit and no folder uses one that uses it back, every
// header sits beside its source, and no file grows past what a reader takes in at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {
namespace fs = std::filesystem;
constexpr int kLongestFile = 500;

struct Tree {
  std::map<std::string, std::string> folderOf;        // unit name (file stem) -> folder
  std::map<std::string, std::set<std::string>> uses;  // unit -> units its files include
  std::map<std::string, int> lines;                   // file -> lines
};

Tree ReadTree() {
  Tree tree;
  const std::regex include("#include \"([a-z0-9_]+)\\.h\"");
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(VELTRANE_SOURCE_DIR) / "src")) {
    std::string extension = entry.path().extension().string();
    if (extension != ".h" && extension != ".cpp") continue;
    std::string unit = entry.path().stem().string();
    tree.folderOf[unit] = entry.path().parent_path().filename().string();
    std::ifstream file(entry.path());
    int count = 0;
    for (std::string line; std::getline(file, line); ++count) {
      std::smatch match;
      if (std::regex_search(line, match, include) && match[1] != unit) tree.uses[unit].insert(match[1]);
    }
    tree.lines[fs::relative(entry.path(), VELTRANE_SOURCE_DIR).string()] = count;
  }
  return tree;
}

// A path that leads from `from` back to itself through `edges`, or empty when none does.
std::vector<std::string> Cycle(const std::map<std::string, std::set<std::string>>& edges) {
  std::map<std::string, int> state;  // 1: on the path, 2: done
  std::vector<std::string> path;
  std::function<bool(const std::string&)> visit = [&](const std::string& node) {
    state[node] = 1;
    path.push_back(node);
    auto found = edges.find(node);
    if (found != edges.end()) {
      for (const std::string& next : found->second) {
        if (state[next] == 1) {
          path.push_back(next);
          return true;
        }
        if (state[next] == 0 && visit(next)) return true;
      }
    }
    path.pop_back();
    state[node] = 2;
    return false;
  };
  for (const auto& [node, next] : edges) {
    if (state[node] == 0 && visit(node)) return path;
  }
  return {};
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " -> ") + name;
  return text;
}

TEST(Layout, NoUnitOrFolderUsesOneThatUsesItBack) {
  Tree tree = ReadTree();
  EXPECT_EQ(Joined(Cycle(tree.uses)), "") << "units that use each other";
  std::map<std::string, std::set<std::string>> folders;
  for (const auto& [unit, used] : tree.uses) {
    for (const std::string& other : used) {
      auto folder = tree.folderOf.find(other);
      if (folder != tree.folderOf.end() && folder->second != tree.folderOf[unit]) {
        folders[tree.folderOf[unit]].insert(folder->second);
      }
    }
  }
  EXPECT_EQ(Joined(Cycle(folders)), "") << "folders that use each other";
}

TEST(Layout, EveryFileIsShortAndEverySourceHasItsHeaderBeside) {
  Tree tree = ReadTree();
  for (const auto& [file, count] : tree.lines) {
    EXPECT_LE(count, kLongestFile) << file;
    fs::path path(file);
    if (path.extension() == ".cpp" && path.stem() != "main") {
      fs::path header = fs::path(VELTRANE_SOURCE_DIR) / path.parent_path() / (path.stem().string() + ".h");
      EXPECT_TRUE(fs::exists(header)) << file << " has no header beside it";
    }
  }
}
}  // namespace
