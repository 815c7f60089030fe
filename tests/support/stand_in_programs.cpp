/*
 * Puts a script on disk as an executable file, making its parent folders before the write needs
 * them.
 */
#include "support/stand_in_programs.hpp"

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace parlox::testing {

void write_program(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

}  // namespace parlox::testing
