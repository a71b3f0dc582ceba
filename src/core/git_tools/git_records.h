#pragma once

#include "base/json/json_record.h"

#include <cstdint>
#include <string>
#include <vector>

// The results of the git commands that only this module writes. Every key is always
// written, in field order.
namespace zephrin::git_tools {

struct GitFileStat {
    // Relative to the top folder of the work tree, as git printed it.
    std::string path;
    uint64_t additions { 0 };
    uint64_t deletions { 0 };
    bool untracked { false };
    static constexpr auto json_record()
    {
        using S = GitFileStat;
        return json::record("GitFileStat", json::Absent::Null, json::field("path", &S::path),
            json::field("additions", &S::additions), json::field("deletions", &S::deletions),
            json::field("untracked", &S::untracked));
    }
    bool operator==(GitFileStat const&) const = default;
};

struct GitStatus {
    bool is_repo { false };
    std::string branch;
    uint64_t additions { 0 };
    uint64_t deletions { 0 };
    uint64_t changed_files { 0 };
    // Line-count entries in git's order, then the untracked ones.
    std::vector<GitFileStat> files;
    uint64_t ahead { 0 };
    uint64_t behind { 0 };
    bool has_upstream { false };
    static constexpr auto json_record()
    {
        using S = GitStatus;
        return json::record("GitStatus", json::Absent::Null, json::field("isRepo", &S::is_repo),
            json::field("branch", &S::branch), json::field("additions", &S::additions),
            json::field("deletions", &S::deletions), json::field("changedFiles", &S::changed_files),
            json::field("files", &S::files), json::field("ahead", &S::ahead), json::field("behind", &S::behind),
            json::field("hasUpstream", &S::has_upstream));
    }
    bool operator==(GitStatus const&) const = default;
};

struct GitFileDiff {
    std::string path;
    std::string diff;
    bool untracked { false };
    bool truncated { false };
    static constexpr auto json_record()
    {
        using D = GitFileDiff;
        return json::record("GitFileDiff", json::Absent::Null, json::field("path", &D::path),
            json::field("diff", &D::diff), json::field("untracked", &D::untracked),
            json::field("truncated", &D::truncated));
    }
    bool operator==(GitFileDiff const&) const = default;
};

struct GitBranchList {
    // Empty when the current branch cannot be read.
    std::string current;
    std::vector<std::string> branches;
    static constexpr auto json_record()
    {
        using B = GitBranchList;
        return json::record("GitBranchList", json::Absent::Null, json::field("current", &B::current),
            json::field("branches", &B::branches));
    }
    bool operator==(GitBranchList const&) const = default;
};

} // namespace zephrin::git_tools
