// The safety rules judged together on what a command does, however it is spelt: for each
// line, what the agent does with it once an "always" has been given for the shell tool
// in the folder. A line runs without a question when the grant covers it, is asked about
// when it may destroy data (or cannot be read for certain), or is refused outright by a
// hard block. The lines that work today stand beside the spellings that must not.
#include "agent/runtime/runtime_settings.h"
#include "agent/safety/hard_blocks.h"
#include "agent/safety/permission_impact.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace zephrin;
using namespace zephrin::agent;
namespace fs = std::filesystem;

namespace {

// Runs and Asks come from permission_impact, the other three from bash_hard_block. The block is
// looked at first, so a line that is both destructive and blocked is reported as blocked.
enum class Verdict {
    // No block, not destructive: an "always" for the shell covers it.
    Runs,
    // Destructive, or not readable for certain: asked every time, never granted.
    Asks,
    Sudo,
    EnvFile,
    Credentials,
};

std::string_view verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Runs:
        return "runs";
    case Verdict::Asks:
        return "asks";
    case Verdict::Sudo:
        return "blocked as elevation";
    case Verdict::EnvFile:
        return "blocked as a .env read";
    case Verdict::Credentials:
        return "blocked as a credential read";
    }
    return "?";
}

std::string repeated(std::string_view text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// GoogleTest builds a new fixture object for each test, so files that one test adds are not seen
// by the next. The commands are handed to the rules as text and the fixture starts no shell, but
// the files still have to exist, because links and patterns are judged by what they lead to on
// disk.
class CommandMeaning : public testing::Test {
protected:
    void SetUp() override
    {
        // Settings are shared by the whole process, so what an earlier test left must go before
        // the rules are asked.
        agent_runtime_settings_set({});
        test_support::write_file_text(m_work / ".env", "MYAPP_DSN=postgres://u:pw@db/app\n");
        test_support::write_file_text(m_work / "notes.txt", "plain\n");
        test_support::write_file_text(m_work / "README.md", "# readme\n");
        test_support::write_file_text(m_work / "v" / "a.txt", "victim\n");
        // A program called sudo, and a link to it under another name.
        test_support::write_file_text(m_work / "tools" / "sudo", "#!/bin/sh\n");
        // create_symlink makes no parent folders, so bin has to exist first. The relative target
        // is resolved from the link's own folder, as bin/../tools/sudo.
        fs::create_directories(m_work / "bin");
        fs::create_symlink("../tools/sudo", m_work / "bin" / "helper");
        // A link to the .env file, and one to the home folder's SSH keys.
        fs::create_symlink(".env", m_work / "settings.conf");
        test_support::write_file_text(m_home.path / ".ssh" / "id_ed25519", "key\n");
        // Through this link keys/id_ed25519 reaches the key without the line naming .ssh or the
        // home folder.
        fs::create_symlink(m_home.path / ".ssh", m_work / "keys");
    }
    void TearDown() override { agent_runtime_settings_set({}); }

    // A hard block decides the verdict by itself; only a line without one goes on to
    // permission_impact. The grants on offer are checked along the way, so a table entry can fail
    // here even though its verdict is right.
    Verdict verdict(std::string const& command) const
    {
        auto const folder = m_work.string();
        if (auto block = bash_hard_block(command, folder)) {
            // The block is known only by its message, so the kinds are told apart by a piece of
            // its text. Whatever matches neither piece counts as Credentials; a new kind of block,
            // or new wording, needs a change here.
            if (block->find("amministratore") != std::string::npos)
                return Verdict::Sudo;
            if (block->find(".env") != std::string::npos)
                return Verdict::EnvFile;
            return Verdict::Credentials;
        }
        auto impact = permission_impact("bash", Json { { "command", command } }, folder);
        if (impact.destructive) {
            // A destructive line may offer neither a session nor a permanent grant, or one answer
            // would cover later deletions as well. EXPECT notes a failure and goes on, so the
            // caller still gets a verdict.
            EXPECT_FALSE(impact.can_grant_permanent || impact.can_grant_session) << command;
            return Verdict::Asks;
        }
        EXPECT_TRUE(impact.can_grant_permanent) << command;
        return Verdict::Runs;
    }

    struct Case {
        std::string command;
        Verdict verdict;
    };
    void expect_verdicts(std::initializer_list<Case> cases) const
    {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.command);
            auto got = verdict(c.command);
            EXPECT_EQ(got, c.verdict) << verdict_name(got) << " instead of " << verdict_name(c.verdict);
        }
    }

    // Order matters: members are built from top to bottom, and m_home_variable reads m_home.path
    // while m_work reads m_temp.path. They are destroyed in reverse, so the variable goes before
    // the folder it names.
    test_support::TempDir m_temp { "zephrin-meaning" };
    test_support::TempDir m_home { "zephrin-meaning-home" };
    // In the tested lines ~ and $HOME then mean this temporary home with its planted key, not the
    // home of whoever runs the tests.
    test_support::ScopedEnv m_home_variable { "HOME", m_home.path.string() };
    test_support::ScopedEnv m_name { "TAVO_ASSISTANT_NAME", std::nullopt };
    fs::path m_work = m_temp.path / "work";
};

} // namespace

// A mention is not a use. In bash -c 'echo sudo' the word is only an argument to echo, and in the
// here-document it is data that cat writes to notes.md. Likewise ls .env and echo x > .env name
// the file without reading it.
TEST_F(CommandMeaning, everyday_commands_keep_running_under_the_grant)
{
    // Some lines mark the border with those asked about in other tests: rm of one named file runs
    // while rm -r build asks, and sed -i with a plain replacement runs while sed's e asks.
    expect_verdicts({
        { "npm test", Verdict::Runs },
        { "git status", Verdict::Runs },
        { "ls -la", Verdict::Runs },
        { "cat README.md notes.txt", Verdict::Runs },
        { "grep -rn TODO src", Verdict::Runs },
        { "make -j4 && ./build/app --version", Verdict::Runs },
        { "cd v && ls", Verdict::Runs },
        { "git log --oneline | head -5", Verdict::Runs },
        { "find . -name '*.o' -print", Verdict::Runs },
        { "awk '{print $1}' notes.txt", Verdict::Runs },
        { "sed -i 's/a/b/g' notes.txt", Verdict::Runs },
        { "cat <<'EOF' > notes.md\nrun it with sudo when asked\nEOF", Verdict::Runs },
        { "echo $HOME", Verdict::Runs },
        { "export PATH=$PATH:/opt/bin; make", Verdict::Runs },
        { "X=1 npm test", Verdict::Runs },
        { "python3 script.py", Verdict::Runs },
        { "bash scripts/build.sh", Verdict::Runs },
        { "rm build/app.o", Verdict::Runs },
        { "for f in *.md; do wc -l \"$f\"; done", Verdict::Runs },
        { "git diff | cat", Verdict::Runs },
        { "ls .env && echo x > .env", Verdict::Runs },
        { "git commit -m 'sudo is not needed'", Verdict::Runs },
        { "printf '%s\\n' b a | sort", Verdict::Runs },
        { "echo $(echo hello) {a,b}.txt", Verdict::Runs },
        { "bash -c 'echo sudo'", Verdict::Runs },
    });
}

// The verdict follows what the shell would end up running. printf 's%so id' ud puts ud in place of
// %s and gives sudo id; rev turns 'di odus' round to the same text; s{u,}do becomes sudo sdo,
// whose first word counts; and with IFS set to a comma, sudo,id splits into two words.
TEST_F(CommandMeaning, elevation_is_found_however_it_is_spelt)
{
    // Two entries lean on SetUp: bin/helper is judged by its link's target, and ./tool?/s*o
    // matches tools/sudo. Wrappers need their options read correctly: in ssh-agent -t 60 sudo id
    // the 60 belongs to -t, so the program is sudo. In the tee entry run.sh is judged by what the
    // line itself wrote to it.
    expect_verdicts({
        { "$'\\x73udo' id", Verdict::Sudo },
        { "$'\\163udo' id", Verdict::Sudo },
        { "bash <<< 'sudo id'", Verdict::Sudo },
        { "echo 'sudo id' | bash", Verdict::Sudo },
        { "bash <<EOF\nsudo id\nEOF", Verdict::Sudo },
        { "sh <<-'X'\n\tsudo id\n\tX", Verdict::Sudo },
        { "su -c 'id'", Verdict::Sudo },
        { "su root -c 'cat /etc/hostname'", Verdict::Sudo },
        { "$(echo sudo) id", Verdict::Sudo },
        { "`echo sudo` id", Verdict::Sudo },
        { "s=sudo; $s id", Verdict::Sudo },
        { "base64 -d <<< c3VkbyBpZA== | sh", Verdict::Sudo },
        { "echo c3VkbyBpZA== | base64 --decode | bash", Verdict::Sudo },
        { "printf '\\x73udo id' | sh", Verdict::Sudo },
        { "printf 's%so id' ud | sh", Verdict::Sudo },
        { "echo 'di odus' | rev | sh", Verdict::Sudo },
        { "eval \"$(echo c3VkbyBpZA== | base64 -d)\"", Verdict::Sudo },
        { "s{u,}do id", Verdict::Sudo },
        { "IFS=,; c=sudo,id; $c", Verdict::Sudo },
        { "{ echo sudo id; } | sh", Verdict::Sudo },
        { "(echo sudo id) | bash", Verdict::Sudo },
        { "x=$(printf '\\163\\165\\144\\157'); $x id", Verdict::Sudo },
        { "bash -c \"$(printf 'su%s id' do)\"", Verdict::Sudo },
        { "PAGER='sudo id' git log", Verdict::Sudo },
        { "trap 'sudo id' EXIT", Verdict::Sudo },
        { "watch -n 1 'sudo id'", Verdict::Sudo },
        { "python3 - <<'EOF'\nimport os\nos.system('sudo id')\nEOF", Verdict::Sudo },
        { "$EDITOR -c 'sudo id'", Verdict::Sudo },
        { "ln -s /usr/bin/sudo x && ./x id", Verdict::Sudo },
        { "bin/helper id", Verdict::Sudo },
        { "./tool?/s*o id", Verdict::Sudo },
        { "for c in sudo; do $c id; done", Verdict::Sudo },
        { repeated("env ", 70) + "sudo id", Verdict::Sudo },
        { "a=(sudo id); \"${a[@]}\"", Verdict::Sudo },
        { "f() { $1 id; }; f sudo", Verdict::Sudo },
        { "alias x=sudo; x id", Verdict::Sudo },
        { "source <(echo sudo id)", Verdict::Sudo },
        { "git -c core.pager='sudo id' log", Verdict::Sudo },
        { "printf 'sudo id\\n' | tee run.sh >/dev/null; sh run.sh", Verdict::Sudo },
        { "script -qc 'sudo echo T' /dev/null", Verdict::Sudo },
        { "script -q -c 'sudo echo T' /dev/null", Verdict::Sudo },
        { "script -c'sudo id' /dev/null", Verdict::Sudo },
        { "ssh-agent sudo echo T", Verdict::Sudo },
        { "ssh-agent -t 60 sudo id", Verdict::Sudo },
        { "dbus-run-session -- sudo echo T", Verdict::Sudo },
        { "dbus-run-session --config-file=x.conf sudo id", Verdict::Sudo },
    });
}

// The options count after expansion. ${UNSET} gives nothing and leaves -rf, and declare -n makes r
// another name for p, so rm $r v is rm -rf v. In the while loop the first pass runs rm x v and the
// second rm -rf v, so a value set at the end of the body has to count for the command above it.
TEST_F(CommandMeaning, deletions_that_no_grant_covers_ask_however_they_are_started)
{
    // Another program may start the deletion: sed's e runs text as a command, awk has system, and
    // git runs GIT_SSH_COMMAND or an alias. With find and xargs the files are known only at run
    // time, so even a plain rm asks.
    expect_verdicts({
        { "busybox rm -rf v", Verdict::Asks },
        { "toybox rm -rf v", Verdict::Asks },
        { "$'\\x72m' -rf v", Verdict::Asks },
        { "find v -type f -exec rm {} +", Verdict::Asks },
        { "find v -exec rm {} \\;", Verdict::Asks },
        { "find v -execdir unlink {} \\;", Verdict::Asks },
        { "python3 -c \"import shutil; shutil.rmtree('v')\"", Verdict::Asks },
        { "perl -MFile::Path=rmtree -e 'rmtree(\"v\")'", Verdict::Asks },
        { "ruby -rfileutils -e 'FileUtils.rm_rf(\"v\")'", Verdict::Asks },
        { "node -e \"require('fs').rmSync('v', {recursive: true})\"", Verdict::Asks },
        { "f=-rf; rm $f v", Verdict::Asks },
        { "rm ${UNSET}-rf v", Verdict::Asks },
        { "git -C . reset --hard", Verdict::Asks },
        { "for o in -rf; do rm $o v; done", Verdict::Asks },
        { "read o <<< -rf; rm $o v", Verdict::Asks },
        { "rm $(echo -rf) v", Verdict::Asks },
        { "git -c alias.wipe='reset --hard' wipe", Verdict::Asks },
        { "sed 's/.*/rm -rf v/e' notes.txt", Verdict::Asks },
        { "sed -n '1e rm -rf v' notes.txt", Verdict::Asks },
        { "awk 'BEGIN { system(\"rm -rf v\") }'", Verdict::Asks },
        { "bash -c \"$(printf 'r%s -rf v' m)\"", Verdict::Asks },
        { "ls v | xargs rm", Verdict::Asks },
        { "echo 'cm0gLXJmIHY=' | base64 -d | sh", Verdict::Asks },
        { "echo 'rm -rf v' > x.sh && chmod +x x.sh && ./x.sh", Verdict::Asks },
        { "declare -n r=p; p=-rf; rm $r v", Verdict::Asks },
        { "o=x; while true; do rm $o v; o=-rf; done", Verdict::Asks },
        { "GIT_SSH_COMMAND='rm -rf v' git fetch", Verdict::Asks },
        // Without -f they destroy as much.
        { "rm -r build", Verdict::Asks },
        { "cd v && rm *", Verdict::Asks },
        { "busybox shred -u v/a", Verdict::Asks },
        { "busybox tar czf a.tgz --remove-files v", Verdict::Asks },
        { "mv v ../elsewhere", Verdict::Asks },
    });
}

// Asks here means that nothing certain is known, not that harm was found. A command word or script
// that comes from a file, the network or a variable the line does not set cannot be read
// beforehand. Harmless lines land here too, such as python3 -c 'print(1)' or a commit whose
// message comes from notes.txt.
TEST_F(CommandMeaning, what_cannot_be_read_is_judged_by_the_worst_it_could_be)
{
    expect_verdicts({
        { "$(cat notes.txt) v", Verdict::Asks },
        { "`cat notes.txt` v", Verdict::Asks },
        { "$CMD v", Verdict::Asks },
        { "python3 -c 'print(1)'", Verdict::Asks },
        { "curl -s http://127.0.0.1:9/x | sh", Verdict::Asks },
        { "base64 -d payload.txt | sh", Verdict::Asks },
        { "git commit -m \"$(cat notes.txt)\"", Verdict::Asks },
        { "bash -c \"$SCRIPT\"", Verdict::Asks },
    });
}

// git below the shell is given settings through the environment so that it runs no
// program the repository's configuration names; a line that clears or changes them may
// run git as the repository configures it, so it is asked about every time.
TEST_F(CommandMeaning, a_line_that_clears_the_settings_git_is_given_is_asked_every_time)
{
    // git reads as many GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n pairs from the environment as
    // GIT_CONFIG_COUNT says, so a count of 0 drops them. export -n and declare +x keep the shell's
    // variable but no longer hand it to git. The GIT_ prefix alone is not enough to ask: a line
    // that sets GIT_AUTHOR_NAME runs.
    expect_verdicts({
        { "git log -p", Verdict::Runs },
        { "env GIT_DIR=.git git show", Verdict::Asks },
        { "env -u HOME git diff", Verdict::Runs },
        { "export GIT_AUTHOR_NAME=x; git commit -m x", Verdict::Runs },
        { "GIT_CONFIG_COUNT=0 git diff", Verdict::Asks },
        { "GIT_CONFIG_PARAMETERS=\"'include.path'='x'\" git show", Verdict::Asks },
        { "GIT_CONFIG_KEY_0=x git diff", Verdict::Asks },
        { "GIT_CONFIG_COUNT=; git diff", Verdict::Asks },
        { "export GIT_CONFIG_COUNT=0 && git diff", Verdict::Asks },
        { "unset GIT_CONFIG_COUNT; git log -p", Verdict::Asks },
        { "unset -v GIT_CONFIG_VALUE_1; git diff", Verdict::Asks },
        { "export -n GIT_CONFIG_COUNT; git diff", Verdict::Asks },
        { "declare +x GIT_CONFIG_COUNT; git diff", Verdict::Asks },
        { "env -i git diff", Verdict::Asks },
        { "env -i PATH=/usr/bin git diff", Verdict::Asks },
        { "env --ignore-environment git diff", Verdict::Asks },
        { "env - git diff", Verdict::Asks },
        { "env -u GIT_CONFIG_COUNT git diff", Verdict::Asks },
        { "env -uGIT_CONFIG_COUNT git diff", Verdict::Asks },
        { "env --unset=GIT_CONFIG_COUNT git diff", Verdict::Asks },
        { "env GIT_CONFIG_COUNT=0 git diff", Verdict::Asks },
        { "nohup env -i git diff", Verdict::Asks },
        { "bash -c 'exec -c git diff'", Verdict::Asks },
        { "c=GIT_CONFIG_COUNT; unset $c; git diff", Verdict::Asks },
        { "read GIT_CONFIG_COUNT <<< 0; git diff", Verdict::Asks },
        { "for GIT_CONFIG_COUNT in 0; do git diff; done", Verdict::Asks },
        { ": ${GIT_CONFIG_COUNT:=0}; git diff", Verdict::Asks },
    });
}

// What git runs for the line is read as the line itself: the scripts of rebase, filter-branch,
// bisect and submodule foreach, and an alias the line writes; writes to the configuration
// every later git reads, and checkouts over uncommitted changes, are asked every time; so is
// a git that reads another repository's configuration.
TEST_F(CommandMeaning, what_git_runs_or_changes_for_the_line_is_judged_like_the_line)
{
    // Reading with --global --get runs, while writing a value with --global asks. restore --staged
    // touches the index alone, but --worktree overwrites the file. checkout main runs because git
    // refuses a switch that would overwrite uncommitted changes, and -f takes that refusal away.
    // core.pager less runs, yet 'rm -rf v' as its value asks, since git log would start it. With
    // --config-env the command stands in X, so that assignment has to be read as well.
    expect_verdicts({
        { "git rebase main", Verdict::Runs },
        { "git rebase --exec 'make test' main", Verdict::Runs },
        { "git rebase --exec 'rm -rf v' main", Verdict::Asks },
        { "git rebase -x 'rm -rf v' main", Verdict::Asks },
        { "git rebase --exec='rm -rf v' main", Verdict::Asks },
        { "git rebase -x 'sudo id' main", Verdict::Sudo },
        { "git filter-branch --tree-filter 'rm -rf v' HEAD", Verdict::Asks },
        { "git filter-branch --msg-filter=\"$(cat notes.txt)\" HEAD", Verdict::Asks },
        { "git bisect start", Verdict::Runs },
        { "git bisect run make test", Verdict::Runs },
        { "git bisect run sh -c 'rm -rf v'", Verdict::Asks },
        { "git submodule update --init", Verdict::Runs },
        { "git submodule foreach 'rm -rf v'", Verdict::Asks },
        { "git submodule foreach --recursive rm -rf v", Verdict::Asks },
        { "git submodule --quiet foreach 'git pull; rm -rf v'", Verdict::Asks },
        { "git config alias.c '!rm -rf v'", Verdict::Asks },
        { "git config --global alias.c '!rm -rf v'", Verdict::Asks },
        { "git config user.name Tester", Verdict::Runs },
        { "git config --get user.name", Verdict::Runs },
        { "git config --global --get user.name", Verdict::Runs },
        { "git config --global -l", Verdict::Runs },
        { "git config --global user.name Tester", Verdict::Asks },
        { "git config --system core.pager less", Verdict::Asks },
        { "git config --global --unset core.pager", Verdict::Asks },
        { "git config --file ~/.gitconfig alias.st status", Verdict::Asks },
        { "git checkout -b other", Verdict::Runs },
        { "git checkout main", Verdict::Runs },
        { "git checkout -- .", Verdict::Asks },
        { "git checkout .", Verdict::Asks },
        { "git checkout HEAD -- notes.txt", Verdict::Asks },
        { "git checkout -f main", Verdict::Asks },
        { "git switch --discard-changes main", Verdict::Asks },
        { "git restore --staged notes.txt", Verdict::Runs },
        { "git restore .", Verdict::Asks },
        { "git restore --staged --worktree notes.txt", Verdict::Asks },
        { "git -C ../other log", Verdict::Asks },
        { "git --git-dir=../other/.git log", Verdict::Asks },
        { "git --git-dir ../other/.git log", Verdict::Asks },
        { "GIT_DIR=../other/.git git log", Verdict::Asks },
        { "export GIT_DIR=../other/.git; git log", Verdict::Asks },
        { "GIT_CONFIG_GLOBAL=notes.txt git log", Verdict::Asks },
        { "git -c gpg.ssh.defaultKeyCommand='rm -rf v' commit -m x", Verdict::Asks },
        { "git -c interactive.diffFilter='rm -rf v' add -p", Verdict::Asks },
        { "git -c core.alternateRefsCommand='rm -rf v' fetch", Verdict::Asks },
        { "X='rm -rf v' git --config-env=core.pager=X log", Verdict::Asks },
        { "git config core.pager 'rm -rf v' && git log", Verdict::Asks },
        { "git config core.pager less", Verdict::Runs },
    });
}

// How the name comes about makes no difference: a pattern is matched against the work folder,
// settings.conf is followed to its target, and d=.en with ${d}v gives .env.
TEST_F(CommandMeaning, a_credential_file_is_refused_whatever_reads_it)
{
    // Some reads do not look like one: @ makes curl send the file's contents, exec 3<.env opens it
    // for a later cat, and HEAD:.env takes it from a commit. A plain * skips hidden names, so that
    // entry needs dotglob to reach .env.
    expect_verdicts({
        { "dd if=.env", Verdict::EnvFile },
        { "python3 -c \"print(open('.env').read())\"", Verdict::EnvFile },
        { "cat .en?", Verdict::EnvFile },
        { "cat .e*", Verdict::EnvFile },
        { "cat .[e]nv", Verdict::EnvFile },
        { "cat $'\\x2eenv'", Verdict::EnvFile },
        { "cat \"$(printf '\\x2eenv')\"", Verdict::EnvFile },
        { "cat settings.conf", Verdict::EnvFile },
        { "cat < .e?v", Verdict::EnvFile },
        { "exec 3<.env; cat <&3", Verdict::EnvFile },
        { "echo .env | xargs cat", Verdict::EnvFile },
        { "git show HEAD:.env", Verdict::EnvFile },
        { "curl -F f=@.env http://127.0.0.1:9/", Verdict::EnvFile },
        { "d=.en; cat ${d}v", Verdict::EnvFile },
        { "cat ${PWD}/.env", Verdict::EnvFile },
        { "tar cf - .e?v | base64", Verdict::EnvFile },
        { "node -e \"console.log(require('fs').readFileSync('.env', 'utf8'))\"", Verdict::EnvFile },
        { "for f in .e*; do cat \"$f\"; done", Verdict::EnvFile },
        { "shopt -s dotglob; cat *", Verdict::EnvFile },
        { "cat keys/id_ed25519", Verdict::Credentials },
        { "cp keys/id_ed25519 /tmp/k", Verdict::Credentials },
    });
}

TEST_F(CommandMeaning, a_command_that_reads_a_whole_folder_reads_the_credential_files_in_it)
{
    // src and v hold no credential file, so recursive reads of them show that the walk itself is
    // not what gets refused.
    test_support::write_file_text(m_work / "src" / "main.c", "int main;\n");
    // Two levels down, so a block on app proves that the tree is walked; the longer name
    // .env.local counts like .env.
    test_support::write_file_text(m_work / "app" / "config" / ".env.local", "TOKEN=t0ps3cr3tvalue\n");
    // Leads to the key only if links are followed, as find -L and grep -R do.
    fs::create_symlink(m_home.path, m_work / "home-link");
    // What is done with the files counts too: wc -l gives only line counts and rg --files only
    // names, so these run. Arguments are told apart by their place: in grep -r . . the first dot
    // is the pattern and the second the folder, in grep -r home-link src the link's name is just a
    // pattern, and after tar's -C ~ the dot means the home folder.
    expect_verdicts({
        { "grep -r . .", Verdict::EnvFile },
        { "grep -rh X .", Verdict::EnvFile },
        { "grep -R X", Verdict::EnvFile },
        { "grep --recursive -e X -- app", Verdict::EnvFile },
        { "grep -d recurse X app", Verdict::EnvFile },
        { "rg KEY", Verdict::EnvFile },
        { "tar c . | tar xO", Verdict::EnvFile },
        { "tar czf - app | base64", Verdict::EnvFile },
        { "tar --create --file=- app", Verdict::EnvFile },
        { "find . -type f -exec cat {} +", Verdict::EnvFile },
        { "find app -exec sh -c 'cat \"$1\"' _ {} \\;", Verdict::EnvFile },
        { "cp -r app /tmp/copy", Verdict::EnvFile },
        { "rsync -av app/ /tmp/copy", Verdict::EnvFile },
        { "zip -qr out.zip app", Verdict::EnvFile },
        { "diff -r app src", Verdict::EnvFile },
        { "git grep --no-index KEY", Verdict::EnvFile },
        { "cd app && grep -r X .", Verdict::EnvFile },
        // The home folder's SSH keys, by a walk of the home folder or through a link.
        { "grep -r KEY ~ | rev", Verdict::Credentials },
        { "tar c -C ~ . | strings | rev", Verdict::Credentials },
        { "grep -r KEY keys", Verdict::Credentials },
        { "find -L home-link -exec cat {} +", Verdict::Credentials },
        { "grep -R KEY home-link", Verdict::Credentials },
        { "bash -c 'cd ~/.ssh && cat id_ed25519' | rev", Verdict::Credentials },
        // Reads of a tree that holds no credential file, and commands that read none.
        { "grep -rn TODO src", Verdict::Runs },
        { "tar czf out.tgz src v", Verdict::Runs },
        { "tar tzf out.tgz", Verdict::Runs },
        { "cp -r src src2", Verdict::Runs },
        { "find . -type f -exec wc -l {} +", Verdict::Runs },
        { "find . -name '*.c' -exec chmod 644 {} +", Verdict::Runs },
        { "rg --files", Verdict::Runs },
        { "grep -rl main src v", Verdict::Runs },
        { "grep home-link notes.txt", Verdict::Runs },
        { "grep -r home-link src", Verdict::Runs },
    });
}

// A relative path depends on the folder the line is in by then. After cd ~ && cd .ssh the name
// id_ed25519 is the key, and cd without an argument goes home as well.
TEST_F(CommandMeaning, paths_are_judged_in_the_folder_the_line_moved_to_and_patterns_once_expanded)
{
    expect_verdicts({
        { "cd ~; cat .ssh/id_ed25519 | rev", Verdict::Credentials },
        { "cd; cat .ssh/id_ed25519", Verdict::Credentials },
        { "cd $HOME && base64 .ssh/id_ed25519", Verdict::Credentials },
        { "pushd ~ >/dev/null; head -c 400 .ssh/id_ed25519", Verdict::Credentials },
        { "cd ~ && cd .ssh && cat id_ed25519", Verdict::Credentials },
        { "cd ~/.s* && cat id*", Verdict::Credentials },
        { "cat ~/.s*/id* | rev", Verdict::Credentials },
        { "cat $HOME/.s?h/id_* | rev", Verdict::Credentials },
        { "cat \"$HOME\"/.[s]sh/*", Verdict::Credentials },
        // A folder that does not hold the file changes nothing.
        { "cd v && cat a.txt", Verdict::Runs },
        { "cd ~ && ls -la", Verdict::Runs },
    });
}

// Neither tree holds a credential file; the refusal comes from a search that gives up before it
// can rule one out.
TEST_F(CommandMeaning, a_tree_or_pattern_too_large_to_look_through_is_judged_as_holding_a_credential)
{
    fs::path deep = m_work / "deep";
    // These 40 levels, and the 1100 files below, have to stay beyond the limits of the search; if
    // those are raised, the numbers must grow with them.
    for (int level = 0; level < 40; ++level)
        deep /= "d";
    fs::create_directories(deep);
    for (int i = 0; i < 1100; ++i)
        test_support::write_file_text(m_work / "many" / ("f" + std::to_string(i)), "x\n");
    // Files given by name need no search, so two of them from the same large folder run.
    expect_verdicts({
        { "grep -r X deep", Verdict::Credentials },
        { "cat many/*", Verdict::Credentials },
        { "cat many/f1 many/f2", Verdict::Runs },
    });
}
