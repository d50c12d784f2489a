// Tests of the section wrapper: name normalisation, paging-file sections
// shared between processes, sections over files, and the state rules.

#include "shared_section/shared_section.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

std::string normalised(const std::string& text, std::size_t capacity = 520,
                       bool named = true) {
  std::string out(capacity, 'x');
  const std::size_t length =
      SharedSection::normalise_name(text.c_str(), out.data(), capacity, named);
  EXPECT_EQ(length, std::strlen(out.c_str()));
  return out.substr(0, length);
}

TEST(NormaliseName, Cases) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"XQueue_QVX Connection", "XQUEUE_QVX CONNECTION"},
      {"D:\\data\\scene.bin", "D:_DATA_SCENE.BIN"},
      {"already_UPPER 123", "ALREADY_UPPER 123"},
      {"\\\\", "__"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalised(c.text), c.expected) << c.text;
  }
}

TEST(NormaliseName, RefusedInputsReturnZero) {
  char out[16];
  EXPECT_EQ(SharedSection::normalise_name(nullptr, out, sizeof out, true), 0u);
  EXPECT_EQ(SharedSection::normalise_name("", out, sizeof out, true), 0u);
  EXPECT_EQ(SharedSection::normalise_name("abc", nullptr, 16, true), 0u);
  EXPECT_EQ(SharedSection::normalise_name("abc", out, 2, true), 0u);
}

TEST(NormaliseName, UnnamedLeavesOutputZeroed) {
  char out[32];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(SharedSection::normalise_name("some name", out, sizeof out, false),
            0u);
  for (char c : out) EXPECT_EQ(c, '\0');
}

TEST(NormaliseName, LongNameIsCutTo519Bytes) {
  const std::string text(700, 'a');
  EXPECT_EQ(normalised(text), std::string(519, 'A'));
}

#ifndef _WIN32
// Text is UTF-8 on this build: a character is never split by the cut.
TEST(NormaliseName, CutNeverSplitsACharacter) {
  // 518 ASCII bytes, then a two-byte character that would end at byte 520.
  const std::string text = std::string(518, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(normalised(text).size(), 518u);
  // Upper-casing is ASCII-only, so every process derives the same name.
  EXPECT_EQ(normalised("caf\xC3\xA9"), "CAF\xC3\xA9");
}
#endif

TEST(SharedSectionState, NewAndClosedObjects) {
  SharedSection section;
  EXPECT_FALSE(section.is_mapped());
  EXPECT_EQ(section.view(), nullptr);
  EXPECT_EQ(section.size(), 0u);
  section.close();
  section.close();
  EXPECT_FALSE(section.is_mapped());
  EXPECT_FALSE(section.detach());
}

TEST(SharedSectionState, DetachReportsOnce) {
  SharedSection section;
  ASSERT_TRUE(section.create(test_support::unique_name("detach").c_str(), 4096,
                             false));
  EXPECT_TRUE(section.detach());
  EXPECT_FALSE(section.detach());
  EXPECT_NE(section.view(), nullptr);  // the view stays until close()
  section.close();
  EXPECT_EQ(section.view(), nullptr);
}

TEST(SharedSectionState, CopyName) {
  SharedSection section;
  ASSERT_TRUE(section.create(test_support::unique_name("copy\\name").c_str(),
                             4096, false));
  char out[8];
  EXPECT_EQ(section.copy_name(nullptr, 8), 0u);
  EXPECT_EQ(section.copy_name(out, 2), 0u);
  EXPECT_EQ(section.copy_name(out, sizeof out), 7u);
  EXPECT_STREQ(out, "COPY_NA");
}

TEST(SharedSectionState, OpenMissingFailsClosed) {
  SharedSection section;
  EXPECT_FALSE(section.open(test_support::unique_name("missing").c_str(), 0,
                            false));
  EXPECT_FALSE(section.is_mapped());
  EXPECT_EQ(section.name()[0], '\0');
}

QVX_CHILD(write_into_section) {
  SharedSection section;
  if (!section.open(args.at(0).c_str(), 0, false)) return 2;
  if (section.mapped_length() < 4096) return 3;
  std::memcpy(section.view(), "from the child", 15);
  return 0;
}

TEST(SharedSectionProcesses, ChildSeesAndWritesTheSameSection) {
  const std::string name = test_support::unique_name("shared\\section");
  SharedSection section;
  ASSERT_TRUE(section.create(name.c_str(), 4096, false));
  EXPECT_FALSE(section.existed());
  platform::ChildHandle child;
  // The child names the section with the original spelling; both sides
  // derive the same normalised name.
  ASSERT_EQ(test_support::spawn_child("write_into_section", {name}, &child),
            platform::Status::kOk);
  ASSERT_EQ(test_support::wait_child(child), 0);
  EXPECT_STREQ(static_cast<const char*>(section.view()), "from the child");
}

TEST(SharedSectionProcesses, SecondCreateMapsTheExistingSection) {
  const std::string name = test_support::unique_name("twice");
  SharedSection first;
  SharedSection second;
  ASSERT_TRUE(first.create(name.c_str(), 4096, false));
  ASSERT_TRUE(second.create(name.c_str(), 4096, false));
  EXPECT_TRUE(second.existed());
  static_cast<char*>(first.view())[10] = 'q';
  EXPECT_EQ(static_cast<const char*>(second.view())[10], 'q');
}

TEST(SharedSectionProcesses, SectionIsGoneWithItsLastHolder) {
  const std::string name = test_support::unique_name("gone");
  {
    SharedSection section;
    ASSERT_TRUE(section.create(name.c_str(), 4096, false));
  }
  SharedSection again;
  EXPECT_FALSE(again.open(name.c_str(), 0, false));
}

// open maps `size` bytes of the section (0: all of it). A size past the end
// of the section maps nothing; as documented for a missing view, the
// section handle, the name and the size stay held until close().
TEST(SharedSectionState, OpenMapsTheSizeAskedFor) {
  const std::string name = test_support::unique_name("open size");
  SharedSection owner;
  ASSERT_TRUE(owner.create(name.c_str(), 8192, false));
  static_cast<char*>(owner.view())[4095] = 'e';
  struct Case {
    std::uint32_t size;
    bool mapped;
    std::size_t length;  // mapped_length() when mapped
  };
  const Case cases[] = {
      {0, true, 8192},         {4096, true, 4096}, {8192, true, 8192},
      {8193, false, 0},        {12288, false, 0},  {0xFFFFFFFFu, false, 0},
  };
  for (const Case& c : cases) {
    SharedSection section;
    EXPECT_EQ(section.open(name.c_str(), c.size, false), c.mapped) << c.size;
    EXPECT_EQ(section.is_mapped(), c.mapped) << c.size;
    EXPECT_EQ(section.size(), c.size) << c.size;
    EXPECT_STREQ(section.name(), owner.name()) << c.size;
    if (c.mapped) {
      EXPECT_EQ(section.mapped_length(), c.length) << c.size;
      EXPECT_EQ(static_cast<const char*>(section.view())[4095], 'e') << c.size;
    } else {
      EXPECT_EQ(section.view(), nullptr) << c.size;
    }
    section.close();
    EXPECT_EQ(section.name()[0], '\0') << c.size;
    EXPECT_EQ(section.size(), 0u) << c.size;
  }
}

// A section held in an object of static storage, made before this process
// mapped anything: it is closed at exit, after the statics made later.
QVX_CHILD(section_in_a_static) {
  static SharedSection section;
  if (!section.create(args.at(0).c_str(), 4096, false)) return 2;
  static_cast<char*>(section.view())[0] = 'x';
  return 0;
}

TEST(SharedSectionProcesses, SectionInAStaticIsReleasedAtExit) {
  const std::string name = test_support::unique_name("static");
  platform::ChildHandle child;
  ASSERT_EQ(test_support::spawn_child("section_in_a_static", {name}, &child),
            platform::Status::kOk);
  EXPECT_EQ(test_support::wait_child(child), 0);
  SharedSection again;
  EXPECT_FALSE(again.open(name.c_str(), 0, false));
}

class SharedSectionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("qvx-section-" + std::to_string(platform::current_process_id()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  void write_file(const std::string& content) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::string path() const { return path_.string(); }

  std::filesystem::path path_;
};

TEST_F(SharedSectionFile, EmptyOrMissingFileIsRefused) {
  SharedSection section;
  EXPECT_FALSE(section.map_file(path().c_str(), true, 1, false, false, false, 0,
                                0));
  write_file("");
  EXPECT_FALSE(section.map_file(path().c_str(), true, 1, false, false, false, 0,
                                0));
  EXPECT_FALSE(section.is_mapped());
  EXPECT_EQ(section.size(), 0u);
}

TEST_F(SharedSectionFile, MapsTheFileWithATerminator) {
  write_file("0123456789");
  SharedSection section;
  ASSERT_TRUE(section.map_file(path().c_str(), false, 3, true, false, false, 0,
                               0));
  EXPECT_EQ(section.size(), 10u);
  EXPECT_GE(section.mapped_length(), 12u);
  const auto* bytes = static_cast<const char*>(section.view());
  EXPECT_EQ(std::string(bytes, 10), "0123456789");
  EXPECT_EQ(bytes[10], '\0');
  EXPECT_EQ(bytes[11], '\0');
  EXPECT_EQ(section.name()[0], '\0');  // not named
}

TEST_F(SharedSectionFile, WritesReachTheFile) {
  write_file("aaaaaaaa");
  {
    SharedSection section;
    ASSERT_TRUE(section.map_file(path().c_str(), false, 3, false, false, false,
                                 0, 0));
    std::memcpy(section.view(), "bbbb", 4);
    section.flush();
  }
  std::ifstream in(path_, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "bbbbaaaa");
}

TEST_F(SharedSectionFile, SizeOverrideAndSparse) {
  write_file(std::string(64, 'z'));
  SharedSection section;
  ASSERT_TRUE(section.map_file(path().c_str(), false, 3, false, false, true, 0,
                               16));
  EXPECT_EQ(section.size(), 16u);
}

// With a size override the terminator lies inside the file: a writable
// section writes both bytes, a read-only one is only had when both are zero
// already.
TEST_F(SharedSectionFile, TerminatorAfterASizeOverride) {
  struct Case {
    const char* what;
    std::string content;
    bool read_only;
    bool mapped;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"writable over data", "0123456789ABCDEF", false, true},
      {"read-only over two zeros", "0123456789\0\0CDEF"s, true, true},
      {"read-only, second byte not zero", "0123456789\0BCDEF"s, true, false},
      {"read-only, first byte not zero", "0123456789A\0CDEF"s, true, false},
  };
  for (const Case& c : cases) {
    write_file(c.content);
    {
      SharedSection section;
      EXPECT_EQ(section.map_file(path().c_str(), c.read_only, 3, true, false,
                                 false, 0, 10),
                c.mapped)
          << c.what;
      EXPECT_EQ(section.is_mapped(), c.mapped) << c.what;
      if (c.mapped) {
        EXPECT_EQ(section.size(), 10u) << c.what;
        EXPECT_GE(section.mapped_length(), 12u) << c.what;
        const auto* bytes = static_cast<const char*>(section.view());
        EXPECT_EQ(std::string(bytes, 10), "0123456789") << c.what;
        EXPECT_EQ(bytes[10], '\0') << c.what;
        EXPECT_EQ(bytes[11], '\0') << c.what;
        EXPECT_EQ(bytes[12], 'C') << c.what;
      }
    }
    std::ifstream in(path_, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (!c.read_only) {
      // Both terminator bytes reached the file; nothing past them changed.
      EXPECT_EQ(content, "0123456789\0\0CDEF"s) << c.what;
    } else {
      EXPECT_EQ(content, c.content) << c.what;
    }
  }
}

TEST_F(SharedSectionFile, TerminatorThatCannotFitIsRefused) {
  // size + 2 would wrap the 32-bit mapping size.
  write_file("abc");
  SharedSection section;
  EXPECT_FALSE(section.map_file(path().c_str(), false, 3, true, false, false,
                                0, 0xFFFFFFFFu));
  EXPECT_FALSE(section.is_mapped());
}

}  // namespace
