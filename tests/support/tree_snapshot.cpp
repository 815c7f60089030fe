/*
 * Walks a folder tree and turns each entry into one map value, so that a test can compare the tree
 * before and after an action with a plain map comparison.
 */
#include "support/tree_snapshot.hpp"

#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace parlox::testing {

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir, SnapshotFiles files) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        // Tested before is_regular_file, which follows links: a link to a file would otherwise be
        // recorded as that file's content.
        if (e.is_symlink()) {
            out[name] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            std::string bytes = read_file(e.path());
            out[name] = files == SnapshotFiles::Bytes
                            ? std::move(bytes)
                            : std::to_string(bytes.size()) + " " + std::to_string(fnv1a64(bytes));
        } else {
            out[name] = "(folder)";
        }
    }
    return out;
}

}  // namespace parlox::testing
