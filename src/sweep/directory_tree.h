// The directories of the tree that the sweep has opened and may have to
// come back to, and their handles. A directory keeps its handle only while
// some of its subdirectories are still to be opened through it, and only
// while the process has handles to spare. Near the limit, the oldest idle
// ones give theirs up first (in a walk that goes deep first they are needed
// last), first those with a subdirectory that still has subdirectories to
// open. A directory done with its handle climbs with it, one step up a
// level, to the nearest ancestor that gave its own up and still has
// subdirectories to open; one needed before that is reopened by steps up
// from below or by names from above, whichever is shorter. Every step
// either way is checked against the identity recorded when the directory
// was first opened, so a deep chain costs a few opens a level under any
// limit. No path is kept: a directory knows its parent and its name, and a
// path is put together only for a message.
#ifndef PLENVAR_SWEEP_DIRECTORY_TREE_H_
#define PLENVAR_SWEEP_DIRECTORY_TREE_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "host/host_fs.h"
#include "sweep/handle_budget.h"
#include "sweep/sweep.h"

namespace plenvar {

using name_string = fs::path::string_type;

class owned_handle {
 public:
  explicit owned_handle(host_fs::handle directory) : handle_(directory) {}
  ~owned_handle() {
    if (handle_ != host_fs::kNoHandle) host_fs::close(handle_);
  }
  owned_handle(owned_handle&& other) noexcept : handle_(other.release()) {}
  owned_handle(const owned_handle&) = delete;
  owned_handle& operator=(const owned_handle&) = delete;
  host_fs::handle get() const { return handle_; }
  host_fs::handle release() { return std::exchange(handle_, host_fs::kNoHandle); }

 private:
  host_fs::handle handle_;
};

// The names of a directory's subdirectories, kept together in blocks rather
// than one allocation each, so that a directory with a million of them waiting
// takes little more memory than their names.
class subdirectory_names {
 public:
  // A copy of `name`, a NUL after it, that stays where it is while this
  // lives; may throw std::bad_alloc.
  native_name add(native_name name) {
    const std::size_t needed = name.size() + 1;
    if (blocks_.empty() || kBlockChars - used_ < needed) {
      // Owned before the list grows, so that neither allocation leaks the other.
      std::unique_ptr<fs::path::value_type[]> block(
          new fs::path::value_type[std::max(kBlockChars, needed)]);
      blocks_.push_back(std::move(block));
      used_ = 0;
    }
    fs::path::value_type* const copy = blocks_.back().get() + used_;
    std::copy(name.begin(), name.end(), copy);
    copy[name.size()] = 0;
    used_ += needed;
    return {copy, name.size()};
  }

 private:
  static constexpr std::size_t kBlockChars = 16 * 1024;
  std::vector<std::unique_ptr<fs::path::value_type[]>> blocks_;
  std::size_t used_ = 0;  // in the last block
};

// A directory the sweep has opened and may have to come back to.
struct directory_node : std::enable_shared_from_this<directory_node> {
  directory_node(std::shared_ptr<directory_node> parent_node, name_string entry_name)
      : parent(std::move(parent_node)), name(std::move(entry_name)) {}

  ~directory_node() {
    if (kept != host_fs::kNoHandle) host_fs::close(kept);
    // Release the chain of parents in a loop: letting each node release the
    // next from its destructor would take one stack frame per level. A node
    // destroyed inside the loop hands its parent back to it instead.
    static thread_local std::shared_ptr<directory_node>* handing_up = nullptr;
    if (handing_up != nullptr) {
      *handing_up = std::move(parent);
      return;
    }
    std::shared_ptr<directory_node> next = std::move(parent);
    handing_up = &next;
    while (next) {
      std::shared_ptr<directory_node> current = std::move(next);
      current.reset();  // when it was the last owner, `next` is now its parent
    }
    handing_up = nullptr;
  }

  std::shared_ptr<directory_node> parent;  // null for the root
  const name_string name;                  // in the parent; empty for the root
  // Recorded when it is opened, before it is listed.
  bool identity_known = false;
  host_fs::identity identity;
  // Found moved or replaced on a reopen: the rest of it is skipped.
  std::atomic<bool> lost{false};
  // Left files to be tried again; told only to the worker that lists it.
  bool holds_retries = false;
  // Written by the worker that lists it, read once they are handed out.
  subdirectory_names subdirectories;

  std::mutex lock;  // guards the five below
  host_fs::handle kept = host_fs::kNoHandle;
  std::size_t users = 0;              // workers opening through `kept`
  std::size_t unopened_children = 0;  // subdirectories not yet opened
  // The subdirectory that last kept a handle: while it holds it, one step
  // up from it leads back here.
  std::weak_ptr<directory_node> leads_back;
  // Handles climbing up to it from below (hand_up).
  std::size_t handles_on_the_way = 0;
};

// A directory moved while the sweep runs can be reached twice, under its old
// parent and its new one. Listed by two workers at once, each would count
// what the other removed; so while one lists it, the other leaves it to that
// one. One listed after the other finds only what is new. The directories
// being listed are kept in shards by identity, so that workers listing
// different directories seldom wait for one another. A directory of unknown
// identity is never kept from being listed.
class listings_in_flight {
  struct shard {
    alignas(64) std::mutex lock;
    std::vector<const host_fs::identity*> listed;
  };
  static constexpr std::size_t kShards = 64;

 public:
  // Room for `workers` listings in every shard, made before the sweep; may
  // throw std::bad_alloc.
  void reserve(std::size_t workers) {
    for (shard& each : shards_) each.listed.reserve(workers);
  }

  // Held while `node` is listed; `first` is false when another worker is
  // listing the same directory.
  class claim {
   public:
    claim(listings_in_flight& listings, const directory_node& node)
        : shard_(listings.shards_[(node.identity.file_low ^ node.identity.file_high ^
                                   node.identity.volume) % kShards]),
          node_(node) {
      if (!node.identity_known) return;
      std::lock_guard<std::mutex> hold(shard_.lock);
      for (const host_fs::identity* listed : shard_.listed) {
        if (*listed == node.identity) {
          first = false;
          return;
        }
      }
      shard_.listed.push_back(&node.identity);
      registered_ = true;
    }
    ~claim() {
      if (!registered_) return;
      std::lock_guard<std::mutex> hold(shard_.lock);
      shard_.listed.erase(std::find(shard_.listed.begin(), shard_.listed.end(), &node_.identity));
    }
    claim(const claim&) = delete;
    claim& operator=(const claim&) = delete;

    bool first = true;

   private:
    shard& shard_;
    const directory_node& node_;
    bool registered_ = false;
  };

 private:
  shard shards_[kShards];
};

class directory_tree {
 public:
  // Told, from whichever worker met it, of a directory found moved or
  // replaced on a reopen, or that could not be reopened, with the counts of
  // that worker.
  using lost_handler =
      std::function<void(sweep_result& counts, const fs::path& directory,
                         const boost::system::error_code& reason)>;

  // At most `limits.most` handles are kept to come back to, beyond the
  // root's and those that can never be given up (handle_budget.h).
  directory_tree(const fs::path& root_path, kept_handle_limits limits,
                 std::function<void(const fs::path&)> after_giving_up, lost_handler on_lost);

  // The root's node, made once, before the sweep; may throw std::bad_alloc.
  const std::shared_ptr<directory_node>& make_root();

  // A directory just listed, whose handle stays for `children`
  // subdirectories still to be opened through it.
  void keep(const std::shared_ptr<directory_node>& node, owned_handle directory,
            std::size_t children);

  // The handle of a directory, to open a subdirectory through, reopened if
  // it was given up; kNoHandle when the directory was found moved or
  // replaced. The caller ends its use with finish_child() or end_use().
  host_fs::handle acquire(sweep_result& counts, directory_node& directory);

  // One subdirectory of `directory` has been opened, or skipped.
  void finish_child(directory_node& directory, bool was_using);

  // A directory served as the base of a reopen, or of a removal.
  void end_use(directory_node& directory);

  // The path of a directory, for messages: the root as given, then the names.
  fs::path path_of(const directory_node* directory) const;

 private:
  // What settle() did with a directory's handle: left it as it was (in
  // use, never given up, or within the limits), gave it up, took it from a
  // directory done with it, or left it to the oldest past the limit.
  enum class settled { unchanged, given_up, done, over_limit };

  host_fs::handle reopen(sweep_result& counts, directory_node& directory);
  static std::size_t steps_from_above(const directory_node& directory);
  static host_fs::handle use_if_kept(directory_node& directory);
  host_fs::handle reopen_from_below(directory_node& directory, std::size_t most_steps);
  host_fs::handle reopen_from_above(sweep_result& counts, directory_node& directory,
                                    bool& in_use);
  void gained(directory_node& node);
  void offer(std::weak_ptr<directory_node> node) noexcept;
  void give_up_oldest(std::size_t down_to, bool any);
  void give_up(directory_node& directory);
  static host_fs::handle open_parent_of(host_fs::handle directory,
                                        const directory_node& expected);
  void keep_on_the_way(directory_node& directory, host_fs::handle opened);
  static bool led_back_later(directory_node& directory);
  settled settle(directory_node& directory, host_fs::handle& done_with);
  void after_settling(directory_node& directory, settled outcome, host_fs::handle done_with);
  void hand_up(directory_node& directory, host_fs::handle done_with);
  directory_node* nearest_wanting_ancestor(const directory_node& directory);
  void call_after_giving_up(directory_node& directory);

  const fs::path root_path_;
  const kept_handle_limits limits_;
  const std::function<void(const fs::path&)> after_giving_up_;
  const lost_handler on_lost_;
  std::atomic<std::size_t> kept_{0};  // handles kept by directories
  std::shared_ptr<directory_node> root_;
  std::mutex reopening_from_above_;
  std::mutex handed_up_lock_;  // for handed_up_
  std::condition_variable handed_up_;  // told when a handle climbed
  static constexpr std::size_t kMostOffersPastTheLimit = 1024;
  std::mutex offered_lock_;  // guards the one below
  // Directories that gained a handle past limits_.offered_from, to give up
  // the oldest first; at most limits_.most and kMostOffersPastTheLimit of
  // them.
  std::deque<std::weak_ptr<directory_node>> offered_;
};

}  // namespace plenvar

#endif  // PLENVAR_SWEEP_DIRECTORY_TREE_H_
