#ifndef KALIBRO_TESTS_RECORD_RECORD_TEST_UTIL_H
#define KALIBRO_TESTS_RECORD_RECORD_TEST_UTIL_H

#include <string>
#include <vector>

namespace record_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> Entries() const;

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);
// A file of tests/record/data.
std::string DataFile(const std::string& name);

}  // namespace record_test

#endif
