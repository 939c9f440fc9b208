// The exported accessors through which extension libraries reach an instance's archive and
// interpreter, checked on an opened bundle without an interpreter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bfs_writer.h"
#include "runtime_state.h"
#include "bundle_open.h"

namespace {

namespace fs = std::filesystem;

TEST(InstanceAccessors, ReachTheCurrentArchiveAndTheInterpreter) {
    // Before the runtime has opened its bundle there is no template instance to fall back on.
    ASSERT_EQ(main_instance, nullptr);
    EXPECT_EQ(vessel_get_bfs(nullptr), nullptr);

    const fs::path path =
        fs::temp_directory_path() / ("ferrule-accessors-" + std::to_string(getpid()));
    const std::string stub = "launcher";
    const std::vector<bfs::WriterEntry> entries{{"a.txt", "a"}};
    const std::vector<uint8_t> image =
        bfs::append_archive(std::vector<uint8_t>(stub.begin(), stub.end()),
                            bfs::write_archive(entries, {}), bfs::TrailerKind::plain, false);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
    RuntimeInstance *instance = open_instance(path.c_str(), nullptr);
    ASSERT_NE(instance, nullptr);
    bfs_header *archive = vessel_get_bfs(instance);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive, instance->current_bfs->archive);
    EXPECT_EQ(bfs_find_file(archive, "a.txt", 5, nullptr), 1);
    EXPECT_EQ(vessel_get_perl(instance), nullptr);  // no interpreter yet

    // With the template set, a null instance means the template.
    main_instance = instance;
    EXPECT_EQ(vessel_get_bfs(nullptr), archive);
    main_instance = nullptr;
    vessel_destruct(instance);
    fs::remove(path);
}

}  // namespace
