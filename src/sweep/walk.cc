// The walk, the same on every host. Worker threads share the directories
// still to be visited, and every call on the tree is made through the host's
// filesystem layer (host_fs.h) relative to an open directory: each directory
// is opened through its parent without following a link, and each entry is
// removed through its own directory, so a directory that another process
// swaps for a link while the sweep runs can never lead it out of the tree,
// and path length is no limit.
//
// Depth is no limit either. A directory keeps its handle only while some of
// its subdirectories are still to be opened through it, and only while the
// process has handles to spare; otherwise it gives it up and is reopened
// through the nearest ancestor still open, each step of the way checked
// against the identity recorded when it was first opened. No path is kept:
// a directory knows its parent and its name, and a path is put together only
// for a message.
//
// How many workers run follows the throughput the filesystem gives (see
// worker_controller.h); the others park until they are wanted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rule/garbage_rule.h"
#include "sweep/host_fs.h"
#include "sweep/sweep.h"
#include "sweep/worker_controller.h"

namespace plenvar {
namespace {

using host_fs::handle;
using host_fs::kNoHandle;
using name_string = fs::path::string_type;

// Handles that each worker may hold beyond the kept ones: the one it lists
// or opens through, the one it opens, and one kept beyond the limit for a
// moment after a reopen.
constexpr std::size_t kHandlesPerWorker = 3;
// Left for the C library and the sanitizers' runtimes.
constexpr std::size_t kSpareHandles = 4;
// The most workers there may be, for each CPU and in all: past the CPUs,
// workers only help while calls wait.
constexpr unsigned kWorkersPerCpu = 8;
constexpr unsigned kMostWorkers = 64;
// How often a worker looks whether the controller is due.
constexpr std::chrono::milliseconds kControlStep{1};

// The sweep's own reason. The base is private: Boost's category base has a
// non-virtual destructor by design, and no category is destroyed through it.
class sweep_category final : private boost::system::error_category {
 public:
  const char* name() const noexcept override { return "plenvar.sweep"; }
  std::string message(int) const override {
    return "Directory was moved or replaced during the sweep";
  }
  const boost::system::error_category& as_category() const { return *this; }
};

boost::system::error_code moved_or_replaced() {
  static const sweep_category category;
  return {1, category.as_category()};
}

boost::system::error_code out_of_memory() {
  return make_error_code(boost::system::errc::not_enough_memory);
}

class owned_handle {
 public:
  explicit owned_handle(handle directory) : handle_(directory) {}
  ~owned_handle() {
    if (handle_ != kNoHandle) host_fs::close(handle_);
  }
  owned_handle(owned_handle&& other) noexcept : handle_(other.release()) {}
  owned_handle(const owned_handle&) = delete;
  owned_handle& operator=(const owned_handle&) = delete;
  handle get() const { return handle_; }
  handle release() { return std::exchange(handle_, kNoHandle); }

 private:
  handle handle_;
};

// A directory the sweep has opened and may have to come back to.
struct directory_node {
  directory_node(std::shared_ptr<directory_node> parent_node, name_string entry_name)
      : parent(std::move(parent_node)), name(std::move(entry_name)) {}

  ~directory_node() {
    if (kept != kNoHandle) host_fs::close(kept);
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

  std::mutex lock;  // guards the three below
  handle kept = kNoHandle;
  std::size_t users = 0;              // workers opening through `kept`
  std::size_t unopened_children = 0;  // subdirectories not yet opened
};

// A subdirectory still to be opened and swept.
struct pending_directory {
  std::shared_ptr<directory_node> parent;
  name_string name;
};

class parallel_sweep {
 public:
  parallel_sweep(const sweep_root& root, const failure_handler& on_failure,
                 const sweep_options& options)
      : root_(root), on_failure_(on_failure), options_(options) {}

  sweep_result run() {
    fit_to_limits();
    std::optional<worker> first;
    try {
      for (listing_shard& shard : listing_shards_) shard.listed.reserve(most_workers_);
      helpers_.reserve(most_workers_ - 1);
      first.emplace(0);
    } catch (const std::bad_alloc&) {
      sweep_result counts;
      report_out_of_memory(counts, nullptr);  // the root
      return counts;
    }
    worker& main = *first;
    if (root_.read_error()) {
      report(main.result, failed_step::read_directory, root_.path(), root_.read_error());
      return main.result;
    }
    std::optional<pending_directory> next;
    bool all_handed_out;
    try {
      root_node_ = std::make_shared<directory_node>(nullptr, name_string());
      boost::system::error_code error;
      owned_handle own(host_fs::duplicate(root_.handle(), error));
      if (own.get() == kNoHandle) {
        report(main.result, failed_step::read_directory, root_.path(), error);
        return main.result;
      }
      std::vector<pending_directory> children = sweep_directory(main, root_node_, std::move(own));
      std::lock_guard<std::mutex> hold(queue_lock_);
      outstanding_ = 1;  // the root, done below
      all_handed_out = hand_out(children, next);
    } catch (const std::bad_alloc&) {
      report_out_of_memory(main.result, root_node_.get());
      return main.result;
    }
    if (!all_handed_out) report_out_of_memory(main.result, root_node_.get());

    work(main, std::move(next), /*may_start_helpers=*/true);
    for (std::thread& helper : helpers_) helper.join();  // none starts from now on
    retry_held(main);
    main.result.deleted_count += helper_results_.deleted_count;
    main.result.failure_count += helper_results_.failure_count;
    return main.result;
  }

 private:
  struct worker {
    explicit worker(unsigned worker_index) : index(worker_index) {}
    const unsigned index;  // works while below the number wanted
    std::unique_ptr<std::uint64_t[]> listing_buffer{
        new std::uint64_t[host_fs::listing::kBufferBytes / sizeof(std::uint64_t)]};
    sweep_result result;
  };

  // Starts with one worker per CPU, as the descriptor limit allows; may go
  // up to eight per CPU while those beyond the CPUs take at most half of
  // the handles, so that plenty stay for directories to keep.
  void fit_to_limits() {
    const std::size_t free = host_fs::free_handles();
    const std::size_t usable = free > kSpareHandles + 1 ? free - kSpareHandles - 1 : 0;
    const std::size_t fit = std::max<std::size_t>(1, usable / kHandlesPerWorker);
    if (options_.threads != 0) {
      start_workers_ = most_workers_ =
          static_cast<unsigned>(std::min<std::size_t>(options_.threads, fit));
    } else {
      cpus_ = std::max(1u, host_fs::usable_cpus());
      start_workers_ = static_cast<unsigned>(std::min<std::size_t>(cpus_, fit));
      const std::size_t beyond = std::min<std::size_t>(
          {std::size_t{kWorkersPerCpu} * cpus_, kMostWorkers, usable / 2 / kHandlesPerWorker});
      most_workers_ = static_cast<unsigned>(std::max<std::size_t>(start_workers_, beyond));
    }
    controller_.emplace(start_workers_, most_workers_, cpus_);
    wanted_ = start_workers_;
    const std::size_t for_workers = kHandlesPerWorker * most_workers_;
    kept_limit_ = options_.kept_descriptors.value_or(usable > for_workers ? usable - for_workers : 0);
  }

  // Runs until no directory is left to visit anywhere.
  void work(worker& self, std::optional<pending_directory> next, bool may_start_helpers) {
    while (take(self, next)) {
      pending_directory current = std::move(*next);
      next.reset();
      std::vector<pending_directory> children;
      try {
        children = visit(self, current);
      } catch (const std::bad_alloc&) {
        // What the listing had gathered is given back by now, so the
        // message fits.
        report_out_of_memory(self.result, current.parent.get());
      }
      bool others_waiting;
      bool all_handed_out;
      {
        std::lock_guard<std::mutex> hold(queue_lock_);
        all_handed_out = hand_out(children, next);
        others_waiting = !stack_.empty();
      }
      if (!all_handed_out) report_out_of_memory(self.result, next ? next->parent.get() : nullptr);
      // Helpers cost a tiny tree nothing: they start only once there is a
      // second directory to visit.
      if (may_start_helpers && others_waiting) {
        start_helpers();
        may_start_helpers = false;
      }
    }
  }

  // Ends the visit of one directory: keeps one of its subdirectories for the
  // calling worker and shares the rest, then wakes the others when work or
  // the end has come. False when memory ran out for some of them, which are
  // then skipped. Called with queue_lock_ held.
  bool hand_out(std::vector<pending_directory>& children, std::optional<pending_directory>& next) {
    --outstanding_;
    if (!children.empty()) {
      next = std::move(children.back());
      children.pop_back();
      ++outstanding_;
    }
    bool all = true;
    for (pending_directory& child : children) {
      try {
        stack_.push_back(std::move(child));
        ++outstanding_;
      } catch (const std::bad_alloc&) {
        all = false;
      }
    }
    if (idle_ > 0 && (!children.empty() || outstanding_ == 0)) work_ready_.notify_all();
    if (outstanding_ == 0) unparked_.notify_all();
    return all;
  }

  // The next directory for a worker to visit: the one it kept, or one from
  // the stack. A worker beyond the number wanted gives back the one it kept
  // and parks first. False when no directory is left anywhere.
  bool take(worker& self, std::optional<pending_directory>& next) {
    if (next && self.index < wanted_.load(std::memory_order_relaxed)) return true;
    std::unique_lock<std::mutex> hold(queue_lock_);
    if (self.index >= wanted_.load(std::memory_order_relaxed)) {
      if (next) {
        try {
          stack_.push_back(std::move(*next));
        } catch (const std::bad_alloc&) {
          return true;  // no room to give it back: this worker goes on with it
        }
        next.reset();
        if (idle_ > 0) work_ready_.notify_one();
      }
      parked_.fetch_add(1, std::memory_order_relaxed);
      unparked_.wait(hold, [&] {
        return self.index < wanted_.load(std::memory_order_relaxed) || outstanding_ == 0;
      });
      parked_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (next) return true;
    ++idle_;
    work_ready_.wait(hold, [this] { return !stack_.empty() || outstanding_ == 0; });
    --idle_;
    if (stack_.empty()) return false;
    next = std::move(stack_.back());
    stack_.pop_back();
    return true;
  }

  void start_helpers() {
    std::lock_guard<std::mutex> hold(control_lock_);
    start_up_to(wanted_);
    helpers_started_ = true;
  }

  // Starts helpers until `count` workers exist; they are never ended before
  // the sweep is, only parked. Called with control_lock_ held.
  void start_up_to(unsigned count) {
    for (auto index = static_cast<unsigned>(helpers_.size()) + 1; index < count; ++index) {
      try {
        helpers_.emplace_back([this, index] {
          try {
            worker self(index);
            work(self, std::nullopt, false);
            std::lock_guard<std::mutex> hold(queue_lock_);
            helper_results_.deleted_count += self.result.deleted_count;
            helper_results_.failure_count += self.result.failure_count;
          } catch (const std::bad_alloc&) {
            // No memory for a helper's own buffer: the others do its share.
          }
        });
      } catch (const std::exception&) {
        break;  // no more threads to be had: sweep with those there are
      }
    }
  }

  // Workers started and not parked. Called with control_lock_ held.
  unsigned running() const {
    return static_cast<unsigned>(helpers_.size() + 1 - parked_.load(std::memory_order_relaxed));
  }

  // Counts what a worker has handled; now and then one worker asks the
  // controller how many should run, and parks or wakes the others for it.
  void note_handled(std::uint64_t listed, std::uint64_t removed) {
    listed_.fetch_add(listed, std::memory_order_relaxed);
    removed_.fetch_add(removed, std::memory_order_relaxed);
    if (!helpers_started_.load(std::memory_order_relaxed) || start_workers_ == most_workers_) {
      return;
    }
    const auto now = std::chrono::duration_cast<worker_controller::duration>(
        std::chrono::steady_clock::now().time_since_epoch());
    const bool for_tests = static_cast<bool>(options_.choose_workers);
    if (!for_tests && now < next_control_.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> hold(control_lock_, std::try_to_lock);
    if (!hold.owns_lock()) return;  // another worker is at it
    next_control_.store(now + kControlStep, std::memory_order_relaxed);
    const unsigned wanted =
        for_tests ? std::clamp(options_.choose_workers(most_workers_), 1u, most_workers_)
                  : controller_->update({now, listed_.load(std::memory_order_relaxed),
                                         removed_.load(std::memory_order_relaxed),
                                         host_fs::cpu_time(), running()});
    const unsigned before = wanted_.load(std::memory_order_relaxed);
    if (wanted == before) return;
    if (wanted > before) start_up_to(wanted);
    {
      std::lock_guard<std::mutex> hold_queue(queue_lock_);
      wanted_.store(wanted, std::memory_order_relaxed);
    }
    if (wanted > before) unparked_.notify_all();
  }

  // Opens one subdirectory through its parent and sweeps it.
  std::vector<pending_directory> visit(worker& self, pending_directory& pending) {
    directory_node& parent = *pending.parent;
    const handle through = acquire(self, parent);
    if (through == kNoHandle) {
      finish_child(parent, /*was_using=*/false);
      return {};
    }
    boost::system::error_code error;
    owned_handle opened(host_fs::open_subdirectory(through, pending.name, error));
    finish_child(parent, /*was_using=*/true);
    if (opened.get() == kNoHandle) {
      if (error) report(self.result, failed_step::read_directory, path_of(&parent) / pending.name, error);
      return {};
    }
    auto node = std::make_shared<directory_node>(std::move(pending.parent), std::move(pending.name));
    return sweep_directory(self, std::move(node), std::move(opened));
  }

  // Lists one open directory, removing garbage as it goes; returns its
  // subdirectories, to be opened through it.
  std::vector<pending_directory> sweep_directory(worker& self,
                                                 const std::shared_ptr<directory_node>& node,
                                                 owned_handle directory) {
    boost::system::error_code error;
    node->identity_known = host_fs::identify(directory.get(), node->identity, error);
    const in_flight listing_it(*this, *node);
    if (!listing_it.first) return {};

    std::vector<pending_directory> children;
    host_fs::listing listing(directory.get(), self.listing_buffer.get());
    while (listing.read(error)) {
      const std::int64_t removed_before = self.result.deleted_count;
      std::uint64_t listed = 0;
      host_fs::entry entry;
      while (listing.next(entry)) {
        ++listed;
        if (judge(self, node, directory.get(), entry)) {
          children.push_back({node, name_string(entry.name)});
        }
      }
      note_handled(listed, static_cast<std::uint64_t>(self.result.deleted_count - removed_before));
    }
    if (error) report(self.result, failed_step::read_directory, path_of(node.get()), error);
    if (children.empty()) return {};

    bool gave_up;
    {
      std::lock_guard<std::mutex> hold(node->lock);
      node->kept = directory.release();
      node->unopened_children = children.size();
      if (node != root_node_) ++kept_;  // the root's is reckoned apart
      gave_up = settle(*node);
    }
    if (gave_up) given_up(*node);
    return children;
  }

  // A directory moved while the sweep runs can be reached twice, under its
  // old parent and its new one. Listed by two workers at once, each would
  // count what the other removed; so while one lists it, the other leaves
  // it to that one. One listed after the other finds only what is new. The
  // directories being listed are kept in shards by identity, so that workers
  // listing different directories seldom wait for one another.
  struct listing_shard {
    alignas(64) std::mutex lock;
    std::vector<const host_fs::identity*> listed;  // room for every worker is made first
  };
  static constexpr std::size_t kListingShards = 64;

  struct in_flight {
    in_flight(parallel_sweep& sweep, const directory_node& node)
        : shard_(sweep.listing_shards_[(node.identity.file_low ^ node.identity.file_high ^
                                        node.identity.volume) % kListingShards]),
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
    ~in_flight() {
      if (!registered_) return;
      std::lock_guard<std::mutex> hold(shard_.lock);
      shard_.listed.erase(std::find(shard_.listed.begin(), shard_.listed.end(), &node_.identity));
    }
    in_flight(const in_flight&) = delete;
    in_flight& operator=(const in_flight&) = delete;

    bool first = true;

   private:
    listing_shard& shard_;
    const directory_node& node_;
    bool registered_ = false;
  };

  // Removes the entry if it is garbage; true when it is a directory to enter.
  bool judge(worker& self, const std::shared_ptr<directory_node>& node, handle open,
             const host_fs::entry& entry) {
    directory_node& directory = *node;
    host_fs::entry_kind kind = entry.kind;
    switch (kind) {
      case host_fs::entry_kind::directory:
        return true;
      case host_fs::entry_kind::directory_link:
        return false;
      case host_fs::entry_kind::unusable_name:
        report(self.result, failed_step::check, path_of(&directory) / entry.name,
               host_fs::unusable_name_error());
        return false;
      case host_fs::entry_kind::unknown: {
        // Only a filesystem that does not report kinds costs a call per entry.
        const std::optional<host_fs::entry_kind> asked =
            checked_kind(self, directory, open, entry.name, /*follow_link=*/false);
        if (!asked) return false;
        kind = *asked;
        if (kind == host_fs::entry_kind::directory) return true;
        if (kind == host_fs::entry_kind::directory_link) return false;
        break;
      }
      case host_fs::entry_kind::link:
      case host_fs::entry_kind::other:
        break;
    }
    if (!has_garbage_extension(entry.name)) return false;
    if (kind == host_fs::entry_kind::link) {
      // A link that leads to a directory is no garbage; a dangling one is.
      const std::optional<host_fs::entry_kind> target =
          checked_kind(self, directory, open, entry.name, /*follow_link=*/true);
      if (!target || *target == host_fs::entry_kind::directory) return false;
    }
    const boost::system::error_code error = host_fs::remove(open, entry.name);
    if (!error) {
      ++self.result.deleted_count;
    } else if (!(host_fs::worth_retrying(error) && retry_later(node, entry.name, error))) {
      report(self.result, failed_step::remove, path_of(&directory) / entry.name, error);
    }
    return false;
  }

  // What an entry is, asked of the filesystem: `other` when the name no
  // longer names anything (the name decides then), nothing when the host
  // cannot tell, which is reported.
  std::optional<host_fs::entry_kind> checked_kind(worker& self, const directory_node& directory,
                                                  handle open, native_name name,
                                                  bool follow_link) {
    boost::system::error_code error;
    const host_fs::entry_kind kind = host_fs::kind_of(open, name, follow_link, error);
    if (!error) return kind;
    if (names_nothing(error)) return host_fs::entry_kind::other;
    report(self.result, failed_step::check, path_of(&directory) / name, error);
    return std::nullopt;
  }

  // A file that another program holds for a moment (an indexer, a scanner,
  // the build's own trackers) is tried once more when the rest is swept, so
  // that one the IDE really holds open costs one retry, not a wait.
  bool retry_later(const std::shared_ptr<directory_node>& directory, native_name name,
                   const boost::system::error_code& error) {
    try {
      std::lock_guard<std::mutex> hold(retries_lock_);
      retries_.push_back({directory, name_string(name), error});
      return true;
    } catch (const std::bad_alloc&) {
      return false;  // reported at once instead
    }
  }

  void retry_held(worker& self) {
    if (retries_.empty()) return;
    if (options_.before_retrying) options_.before_retrying();
    for (held_entry& held : retries_) {
      try {
        const handle directory = acquire(self, *held.directory);
        boost::system::error_code error = held.error;
        if (directory != kNoHandle) {
          error = host_fs::remove(directory, held.name);
          end_use(*held.directory);
        }
        if (!error) {
          ++self.result.deleted_count;
        } else {
          report(self.result, failed_step::remove, path_of(held.directory.get()) / held.name,
                 error);
        }
      } catch (const std::bad_alloc&) {
        ++self.result.failure_count;  // not even the message fits
      }
    }
    retries_.clear();
  }

  // The handle of a directory, to open a subdirectory through, reopened if
  // it was given up; kNoHandle when the directory was found moved or
  // replaced. The caller ends its use with finish_child().
  handle acquire(worker& self, directory_node& directory) {
    if (directory.lost) return kNoHandle;
    {
      std::lock_guard<std::mutex> hold(directory.lock);
      if (directory.kept != kNoHandle) {
        ++directory.users;
        return directory.kept;
      }
    }
    return reopen(self, directory);
  }

  // Reopens a given-up directory through the nearest ancestor still open,
  // one name at a time without following links, and checks at every step
  // that the directory met is the one first opened under that name.
  handle reopen(worker& self, directory_node& directory) {
    std::vector<directory_node*> chain{&directory};  // the directory first, upwards
    directory_node* base = directory.parent.get();
    handle through = kNoHandle;
    for (; base != nullptr; base = base->parent.get()) {
      if (base->lost) {
        directory.lost = true;
        return kNoHandle;
      }
      std::lock_guard<std::mutex> hold(base->lock);
      if (base->kept != kNoHandle) {
        ++base->users;
        through = base->kept;
        break;
      }
      chain.push_back(base);
    }
    if (base == nullptr) return kNoHandle;  // cannot happen: the root stays open

    bool own = false;
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
      directory_node& here = **step;
      boost::system::error_code error;
      const handle next = host_fs::open_subdirectory(through, here.name, error);
      host_fs::identity met;
      boost::system::error_code ignored;
      const bool same = next != kNoHandle && here.identity_known &&
                        host_fs::identify(next, met, ignored) && met == here.identity;
      if (own) {
        host_fs::close(through);
      } else {
        end_use(*base);
      }
      if (!same) {
        if (next != kNoHandle) host_fs::close(next);
        if (!here.lost.exchange(true)) {
          report(self.result, failed_step::read_directory, path_of(&here),
                 error ? error : moved_or_replaced());
        }
        // What lies below a lost directory on the way is skipped with it.
        for (auto below = step.base() - 1; below != chain.begin();) (*--below)->lost = true;
        return kNoHandle;
      }
      through = next;
      own = true;
    }

    std::lock_guard<std::mutex> hold(directory.lock);
    if (directory.kept != kNoHandle) {
      host_fs::close(through);  // another worker reopened it meanwhile
    } else {
      directory.kept = through;
      ++kept_;
    }
    ++directory.users;
    return directory.kept;
  }

  // One subdirectory of `directory` has been opened, or skipped.
  void finish_child(directory_node& directory, bool was_using) {
    bool gave_up;
    {
      std::lock_guard<std::mutex> hold(directory.lock);
      if (was_using) --directory.users;
      --directory.unopened_children;
      gave_up = settle(directory);
    }
    if (gave_up) given_up(directory);
  }

  // A directory served as the base of a reopen.
  void end_use(directory_node& directory) {
    bool gave_up;
    {
      std::lock_guard<std::mutex> hold(directory.lock);
      --directory.users;
      gave_up = settle(directory);
    }
    if (gave_up) given_up(directory);
  }

  // Closes an idle directory's handle when nothing is left to open through
  // it, or when more are kept than the process can spare; true in the
  // second case. Called with the directory's lock held.
  bool settle(directory_node& directory) {
    if (directory.kept == kNoHandle || directory.users > 0 || &directory == root_node_.get()) {
      return false;
    }
    const bool needed = directory.unopened_children > 0;
    if (needed && (kept_ <= kept_limit_ || !directory.identity_known)) return false;
    host_fs::close(directory.kept);
    directory.kept = kNoHandle;
    --kept_;
    return needed;
  }

  void given_up(directory_node& directory) {
    if (options_.after_giving_up) options_.after_giving_up(path_of(&directory));
  }

  // The path of a directory, for messages: the root as given, then the names.
  fs::path path_of(const directory_node* directory) const {
    std::vector<const name_string*> names;
    for (; directory != nullptr && directory->parent; directory = directory->parent.get()) {
      names.push_back(&directory->name);
    }
    fs::path path = root_.path();
    for (auto name = names.rbegin(); name != names.rend(); ++name) path /= **name;
    return path;
  }

  void report(sweep_result& counts, failed_step step, const fs::path& path,
              const boost::system::error_code& error) {
    ++counts.failure_count;
    std::lock_guard<std::mutex> hold(report_lock_);
    on_failure_(step, fs::filesystem_error("sweep", path, error));
  }

  // Where memory ran out, what was being swept is skipped and said so.
  void report_out_of_memory(sweep_result& counts, const directory_node* where) {
    try {
      report(counts, failed_step::read_directory, path_of(where), out_of_memory());
    } catch (const std::bad_alloc&) {
      ++counts.failure_count;  // not even the message fits
    }
  }

  const sweep_root& root_;
  const failure_handler& on_failure_;
  const sweep_options& options_;
  unsigned cpus_ = 1;
  unsigned start_workers_ = 1;
  unsigned most_workers_ = 1;
  std::size_t kept_limit_ = 0;
  std::atomic<std::size_t> kept_{0};  // handles kept by directories
  std::shared_ptr<directory_node> root_node_;

  std::mutex queue_lock_;  // guards the five below
  std::condition_variable work_ready_;
  std::vector<pending_directory> stack_;  // the last in is the first out
  std::size_t outstanding_ = 0;           // directories to visit, shared or not
  std::size_t idle_ = 0;                  // workers waiting for work
  sweep_result helper_results_;

  // Workers with an index below wanted_ work, the others park. It changes
  // with queue_lock_ held, so that a parked worker misses no change.
  std::atomic<unsigned> wanted_{1};
  std::condition_variable unparked_;
  std::atomic<std::size_t> parked_{0};
  std::atomic<std::uint64_t> listed_{0};  // entries listed so far
  std::atomic<std::uint64_t> removed_{0};
  std::atomic<bool> helpers_started_{false};
  std::atomic<worker_controller::duration> next_control_{};

  std::mutex control_lock_;  // guards the two below
  std::optional<worker_controller> controller_;
  std::vector<std::thread> helpers_;

  std::mutex report_lock_;

  struct held_entry {
    std::shared_ptr<directory_node> directory;
    name_string name;
    boost::system::error_code error;  // what the first try met
  };
  std::mutex retries_lock_;  // guards the one below
  std::vector<held_entry> retries_;

  listing_shard listing_shards_[kListingShards];  // the directories being listed
};

}  // namespace

sweep_result sweep(const sweep_root& root, const failure_handler& on_failure,
                   const sweep_options& options) {
  return parallel_sweep(root, on_failure, options).run();
}

}  // namespace plenvar
