#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace parlox::testing {

// A certificate authority made with OpenSSL when the test starts, and the
// server certificates it signs, as PEM files in a folder of its own.
class TestCa {
public:
    struct Leaf {
        std::filesystem::path cert_file;
        std::filesystem::path key_file;
    };

    // The CA and a server certificate for 127.0.0.1 and localhost.
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // What a client trusts.
    const std::filesystem::path& ca_file() const;
    // For 127.0.0.1 and localhost, valid now.
    const Leaf& server() const;
    // For other names (IP addresses or DNS names), optionally expired.
    Leaf issue(const std::vector<std::string>& names, bool expired = false);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace parlox::testing
