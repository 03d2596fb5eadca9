// The table prefixes, read from the environment or pinned at start-up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/TableDirs.h"

namespace {

// Sets or (with nullptr) unsets a variable for the life of the object, then puts back what was.
class Variable {
 public:
  Variable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(value);
  }
  ~Variable() { Set(had_ ? old_.c_str() : nullptr); }
  void Set(const char* value) const {
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// While a pin lives, the prefixes stay those read when it was made, whatever the environment
// becomes; without one, every call reads the environment.
TEST(TableDirs, PinnedPrefixesIgnoreLaterChangesOfTheEnvironment) {
  struct Case {
    const char* tables;  // at the pin (nullptr: unset)
    const char* density;
    const char* tablesSeen;
    const char* densitySeen;
  };
  const Case cases[] = {
      {"/data/tables/", "/data/density/", "/data/tables/", "/data/density/"},
      {nullptr, "d/", "./", "d/"},
      {"", nullptr, "", "./"},
  };
  for (const Case& c : cases) {
    const Variable tables("TABLES3DDIR", c.tables);
    const Variable density("EDTDIR", c.density);
    {
      const TableDirectoriesPin pin;
      tables.Set("/changed/tables/");
      density.Set(nullptr);
      EXPECT_EQ(TablesDirectory(), c.tablesSeen) << c.tablesSeen;
      EXPECT_EQ(DensityDirectory(), c.densitySeen) << c.densitySeen;
    }
    EXPECT_EQ(TablesDirectory(), "/changed/tables/");
    EXPECT_EQ(DensityDirectory(), "./");
  }
}

}  // namespace
