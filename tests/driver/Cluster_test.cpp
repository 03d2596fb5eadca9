// The choice of the point-to-point layer of an MPI run, made from the environment mpirun gives
// every process.

#include "driver/Cluster.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(Cluster, SharedMemoryOnlyWhenEveryProcessIsOnThisMachine) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    bool shared;
  };
  // The cases expect shared memory only when the world size equals the local size and no
  // point-to-point layer is named in OMPI_MCA_pml; a missing local size, or only another
  // launcher's PMI variables, gives false.
  const Case cases[] = {
      {"all on this machine",
       {{"OMPI_COMM_WORLD_SIZE", "2"}, {"OMPI_COMM_WORLD_LOCAL_SIZE", "2"}},
       true},
      {"one process", {{"OMPI_COMM_WORLD_SIZE", "1"}, {"OMPI_COMM_WORLD_LOCAL_SIZE", "1"}}, true},
      {"spread over machines",
       {{"OMPI_COMM_WORLD_SIZE", "16"}, {"OMPI_COMM_WORLD_LOCAL_SIZE", "8"}},
       false},
      {"layer chosen by the user",
       {{"OMPI_COMM_WORLD_SIZE", "2"},
        {"OMPI_COMM_WORLD_LOCAL_SIZE", "2"},
        {"OMPI_MCA_pml", "ucx"}},
       false},
      {"no local size", {{"OMPI_COMM_WORLD_SIZE", "2"}}, false},
      {"another launcher", {{"PMI_SIZE", "2"}, {"PMI_RANK", "0"}}, false},
  };
  for (const Case& c : cases) {
    // Looks a name up in this case's map and returns null for names the case does not set, so each
    // call sees only that case's environment.
    const auto environment = [&c](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found != c.environment.end() ? found->second.c_str() : nullptr;
    };
    // The case's description is printed with any mismatch, so the failing case is named.
    EXPECT_EQ(UseSharedMemoryOnly(environment), c.shared) << c.what;
  }
}

}  // namespace
