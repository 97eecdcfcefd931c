// The build's version text as the build script writes it: the project's
// version alone outside a checkout of its own or without git, with the
// short commit inside one, and ".dirty" for tracked changes only.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

// What the script defines for a source folder and a git program.
std::string version_text(const std::string& source, const std::string& git,
                         const std::string& output) {
  // CMake reads its arguments in order, so the -D definitions must come before -P for the script
  // to see them.
  const Finished run =
      run_program({CMAKE_PROGRAM, "-DVERSION=2.3.4", "-DSOURCE_DIR=" + source, "-DOUTPUT=" + output,
                   "-DGIT=" + git, "-P", TAVREL_SOURCE_DIR "/cmake/version.cmake"});
  // ASSERT_EQ needs a void function, so a failed run is recorded here and the output is still
  // read.
  EXPECT_EQ(run.status, 0) << run.err;
  std::ifstream in(output);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = "#define TAVREL_VERSION_TEXT \"";
  const std::size_t at = header.find(prefix);
  // Returning the header makes the caller's failed comparison show what was found.
  if (at == std::string::npos) return "(no definition) " + header;
  const std::size_t begin = at + prefix.size();
  // The second argument is a length: with the prefix at 0, begin is 29, the closing quote after
  // 2.3.4 is at 34, and 5 characters are taken.
  return header.substr(begin, header.find('"', begin) - begin);
}

void git(const std::string& repo, const std::vector<std::string>& args) {
  // The identity is given on the command line so that commit works without any user configuration.
  std::vector<std::string> argv = {
      GIT_PROGRAM, "-C", repo, "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Finished run = run_program(argv);
  ASSERT_EQ(run.status, 0) << run.err;
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// next command runs.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(VersionText, TheCommitOnlyFromACheckoutOfItsOwn) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  ASSERT_EQ(run_program({"/bin/mkdir", "-p", repo + "/sub"}).status, 0);
  git(repo, {"init", "-q"});
  write(repo + "/a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "a"});
  const Finished head = run_program({GIT_PROGRAM, "-C", repo, "rev-parse", "--short=7", "HEAD"});
  ASSERT_EQ(head.status, 0) << head.err;
  const std::string commit = head.out.substr(0, head.out.find('\n'));
  // --short=7 sets a minimum, and git prints more digits when seven are ambiguous.
  ASSERT_GE(commit.size(), 7u);

  // The header lies beside the repo, not in it, and each run reuses the same path.
  const std::string out = tmp / "version.h";
  struct Case {
    const char* name;
    std::string source;
    std::string git;
    std::string expected;
  };
  // These rows need a.txt as committed, so they run before the edits below.
  const Case clean[] = {
      {"a clean checkout", repo, GIT_PROGRAM, "2.3.4+g" + commit},
      {"no git program", repo, "", "2.3.4"},
      {"git missing where named", repo, tmp / "no-git", "2.3.4"},
      {"a folder inside someone else's checkout", repo + "/sub", GIT_PROGRAM, "2.3.4"},
      {"no checkout", tmp.path(), GIT_PROGRAM, "2.3.4"},
  };
  for (const Case& c : clean) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_text(c.source, c.git, out), c.expected);
  }

  // The untracked file is tested first, since changing a.txt makes the checkout dirty from then
  // on.
  write(repo + "/new.txt", "not tracked\n");
  EXPECT_EQ(version_text(repo, GIT_PROGRAM, out), "2.3.4+g" + commit) << "untracked file";
  write(repo + "/a.txt", "changed\n");
  EXPECT_EQ(version_text(repo, GIT_PROGRAM, out), "2.3.4+g" + commit + ".dirty");
}

}  // namespace
