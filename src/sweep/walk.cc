// The walk, the same on every host: what a worker does with one directory.
// It opens it through its parent without following a link, lists it, judges
// every entry, removes each garbage entry through the directory's own handle,
// and hands on its subdirectories. So a directory that another process swaps
// for a link while the sweep runs can never lead it out of the tree, and path
// length is no limit. The directories opened and their handles are
// directory_tree.h's; the workers and how many of them work, scheduler.h's;
// every call on the tree goes through the host's filesystem layer
// (host_fs.h).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rule/garbage_rule.h"
#include "sweep/directory_tree.h"
#include "sweep/handle_budget.h"
#include "host/host_fs.h"
#include "workers/first_count.h"
#include "workers/scheduler.h"
#include "sweep/sweep.h"

namespace plenvar {
namespace {

using host_fs::handle;
using host_fs::kNoHandle;

boost::system::error_code out_of_memory() {
  return make_error_code(boost::system::errc::not_enough_memory);
}

// A subdirectory still to be opened and swept; its name is kept by its
// parent.
struct pending_directory {
  std::shared_ptr<directory_node> parent;
  native_name name;
};

class parallel_sweep {
 public:
  parallel_sweep(const sweep_root& root, const failure_handler& on_failure,
                 const sweep_options& options)
      : root_(root), on_failure_(on_failure), options_(options) {}

  sweep_result run() {
    std::optional<worker> first;
    try {
      fit_to_limits();
      listings_.reserve(most_workers_);
      scheduler_->reserve();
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
    bool others_waiting = false;
    try {
      const std::shared_ptr<directory_node>& root_node = tree_->make_root();
      boost::system::error_code error;
      owned_handle own(host_fs::duplicate(root_.handle(), error));
      if (own.get() == kNoHandle) {
        report(main.result, failed_step::read_directory, root_.path(), error);
        return main.result;
      }
      const auto wall_before = std::chrono::steady_clock::now();
      const std::chrono::nanoseconds cpu_before = host_fs::cpu_time();
      std::vector<pending_directory> children = sweep_directory(main, root_node, std::move(own));
      if (options_.threads == 0) {
        // Only this thread runs yet: the process's CPU time is the root's.
        const root_calls root{std::chrono::steady_clock::now() - wall_before,
                              host_fs::cpu_time() - cpu_before};
        const host_fs::volume_kind volume = host_fs::volume_kind_of(root_.handle());
        scheduler_->start_with(first_worker_count(volume, root, cpus_, most_workers_), root.wall,
                               root.cpu, volume == host_fs::volume_kind::serialising);
      }
      all_handed_out = scheduler_->begin(children, next, others_waiting);
    } catch (const std::bad_alloc&) {
      report_out_of_memory(main.result, nullptr);  // the root
      return main.result;
    }
    if (!all_handed_out) report_out_of_memory(main.result, nullptr);

    if (others_waiting && scheduler_->wanted() > 1) {
      // This thread starts every worker, worker 0 too, and waits for them: a
      // thread started by one that goes on running may share its CPU for
      // tens of milliseconds while another idles, and the first two started
      // by one that then waits each get a CPU of their own.
      start_helpers();
      try {
        std::thread worker_zero([&] { work(main, std::move(next), /*may_start_helpers=*/false); });
        worker_zero.join();
      } catch (const std::system_error&) {  // no thread to be had: this one works
        work(main, std::move(next), /*may_start_helpers=*/false);
      }
    } else {
      work(main, std::move(next), /*may_start_helpers=*/true, others_waiting);
    }
    scheduler_->join_helpers();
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
    progress_tally untold;  // what it did that the scheduler does not know yet
  };

  // Counts a call just made, and tells the scheduler what was done if it
  // is due.
  void count_call(worker& self) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    if (self.untold.call_made(now)) scheduler_->tell(self.untold);
  }

  // Shares the handles out between the workers and the directories
  // (handle_budget.h).
  void fit_to_limits() {
    const std::size_t free = host_fs::free_handles();
    if (options_.threads == 0) cpus_ = std::max(1u, host_fs::usable_cpus());
    const handle_budget budget =
        fit_handle_budget(free, options_.threads, cpus_, options_.kept_descriptors);
    most_workers_ = budget.most_workers;
    scheduler_hooks hooks;
    hooks.stop = options_.stop;
    hooks.cpu_time = host_fs::cpu_time;
    hooks.choose_workers = options_.choose_workers;
    hooks.on_window = options_.on_window;
    scheduler_.emplace(budget.start_workers, most_workers_, cpus_, /*fixed=*/options_.threads != 0,
                       std::move(hooks));
    tree_.emplace(root_.path(), kept_handle_limits(budget.kept_limit), options_.after_giving_up,
                  [this](sweep_result& counts, const fs::path& directory,
                         const boost::system::error_code& reason) {
                    report(counts, failed_step::read_directory, directory, reason);
                  });
  }

  // Runs until no directory is left to visit anywhere. Worker 0 starts the
  // helpers: they cost a tiny tree nothing, so they start only once there is
  // a second directory to visit, and then at once, even while the first is
  // still being listed.
  void work(worker& self, std::optional<pending_directory> next, bool may_start_helpers,
            bool others_waiting = false) {
    for (;;) {
      if (may_start_helpers && others_waiting) {
        start_helpers();
        may_start_helpers = false;
      }
      if (!scheduler_->take(self.index, next)) return;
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
      const bool all_handed_out = scheduler_->finish(children, next, others_waiting);
      if (!all_handed_out) report_out_of_memory(self.result, next ? next->parent.get() : nullptr);
    }
  }

  void start_helpers() {
    scheduler_->start_helpers([this](unsigned index) {
      try {
        worker helper(index);
        work(helper, std::nullopt, false);
        std::lock_guard<std::mutex> hold(results_lock_);
        helper_results_.deleted_count += helper.result.deleted_count;
        helper_results_.failure_count += helper.result.failure_count;
      } catch (const std::bad_alloc&) {
        // No memory for a helper's own buffer: the others do its share.
      }
    });
  }

  // Opens one subdirectory through its parent and sweeps it.
  std::vector<pending_directory> visit(worker& self, pending_directory& pending) {
    directory_node& parent = *pending.parent;
    const handle through = tree_->acquire(self.result, parent);
    if (through == kNoHandle) {
      tree_->finish_child(parent, /*was_using=*/false);
      return {};
    }
    boost::system::error_code error;
    owned_handle opened(host_fs::open_subdirectory(through, pending.name, error));
    if (opened.get() != kNoHandle) ++self.untold.calls;  // the closing that is sure to follow
    count_call(self);
    tree_->finish_child(parent, /*was_using=*/true);
    if (opened.get() == kNoHandle) {
      if (error) {
        report(self.result, failed_step::read_directory, tree_->path_of(&parent) / pending.name,
               error);
      }
      return {};
    }
    auto node = std::make_shared<directory_node>(std::move(pending.parent), name_string(pending.name));
    return sweep_directory(self, std::move(node), std::move(opened));
  }

  // Lists one open directory, removing garbage as it goes; returns its
  // subdirectories, to be opened through it.
  std::vector<pending_directory> sweep_directory(worker& self,
                                                 const std::shared_ptr<directory_node>& node,
                                                 owned_handle directory) {
    boost::system::error_code error;
    // A directory whose identity the host cannot even ask is left whole. One
    // on a volume that has no IDs to give is swept, but keeps its handle
    // until all below it is swept (directory_tree::settle), since a reopen could not prove
    // it the same, and is not kept from being listed twice at once.
    const bool identified = host_fs::identify(directory.get(), node->identity, error);
    count_call(self);
    if (!identified) {
      report(self.result, failed_step::read_directory, tree_->path_of(node.get()), error);
      return {};
    }
    node->identity_known = node->identity.identifies();
    const listings_in_flight::claim listing_it(listings_, *node);
    if (!listing_it.first) return {};

    std::vector<pending_directory> children;
    host_fs::listing listing(directory.get(), self.listing_buffer.get());
    bool stopped = false;
    const auto read = [&] {
      const bool more = listing.read(error);
      count_call(self);
      return more;
    };
    while (!stopped && read()) {
      host_fs::entry entry;
      while (listing.next(entry)) {
        if (scheduler_->stop_requested()) {
          stopped = true;
          break;
        }
        if (judge(self, node, directory.get(), entry)) {
          children.push_back({node, node->subdirectories.add(entry.name)});
        }
        ++self.untold.listed;
      }
    }
    if (error) report(self.result, failed_step::read_directory, tree_->path_of(node.get()), error);
    if (stopped) return {};
    // One that cannot be reopened keeps its handle for the files it left to
    // be tried again.
    if (children.empty() && !(node->holds_retries && !node->identity_known)) return {};

    tree_->keep(node, std::move(directory), children.size());
    return children;
  }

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
        report(self.result, failed_step::check, tree_->path_of(&directory) / entry.name,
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
      ++self.untold.removed;
    }
    count_call(self);
    if (error && !(host_fs::worth_retrying(error) && retry_later(node, entry.name, error))) {
      report(self.result, failed_step::remove, tree_->path_of(&directory) / entry.name, error);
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
    count_call(self);
    if (!error) return kind;
    if (host_fs::no_longer_as_listed(error)) return host_fs::entry_kind::other;
    report(self.result, failed_step::check, tree_->path_of(&directory) / name, error);
    return std::nullopt;
  }

  struct held_entry {
    std::shared_ptr<directory_node> directory;
    name_string name;
    boost::system::error_code error;  // what the last try met
  };

  // A file that another program holds for a moment (an indexer, a scanner,
  // the build's own trackers, which hold a fresh .pdb or .obj for some
  // milliseconds) is tried again when the rest is swept, a few times with
  // growing waits, so that one the IDE really holds open costs the sweep
  // about 150 ms once, not a wait per file.
  bool retry_later(const std::shared_ptr<directory_node>& directory, native_name name,
                   const boost::system::error_code& error) {
    try {
      std::lock_guard<std::mutex> hold(retries_lock_);
      retries_.push_back({directory, name_string(name), error});
      directory->holds_retries = true;
      return true;
    } catch (const std::bad_alloc&) {
      return false;  // reported at once instead
    }
  }

  void retry_held(worker& self) {
    if (retries_.empty()) return;
    if (options_.before_retrying) options_.before_retrying();
    using std::chrono::milliseconds;
    for (const milliseconds wait : {milliseconds(5), milliseconds(10), milliseconds(20),
                                    milliseconds(40), milliseconds(80)}) {
      if (retries_.empty() || scheduler_->stop_requested()) break;
      std::this_thread::sleep_for(wait);
      std::size_t still_held = 0;
      for (std::size_t at = 0; at < retries_.size(); ++at) {
        if (!try_held_again(self, retries_[at])) continue;
        if (at != still_held) retries_[still_held] = std::move(retries_[at]);
        ++still_held;
      }
      retries_.erase(retries_.begin() + static_cast<std::ptrdiff_t>(still_held), retries_.end());
    }
    // What is still held, or was when the sweep was asked to stop.
    for (const held_entry& held : retries_) report_held(self, held);
    retries_.clear();
  }

  // True when the file is still held; otherwise it is gone now, or its
  // failure is reported.
  bool try_held_again(worker& self, held_entry& held) {
    try {
      const handle directory = tree_->acquire(self.result, *held.directory);
      if (directory != kNoHandle) {
        held.error = host_fs::remove(directory, held.name);
        tree_->end_use(*held.directory);
      }
      if (!held.error) {
        ++self.result.deleted_count;
        return false;
      }
      if (directory != kNoHandle && host_fs::worth_retrying(held.error)) return true;
    } catch (const std::bad_alloc&) {
      // The reopen found no memory: reported as the file was held.
    }
    report_held(self, held);
    return false;
  }

  void report_held(worker& self, const held_entry& held) {
    try {
      report(self.result, failed_step::remove, tree_->path_of(held.directory.get()) / held.name,
             held.error);
    } catch (const std::bad_alloc&) {
      ++self.result.failure_count;  // not even the message fits
    }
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
      report(counts, failed_step::read_directory, tree_ ? tree_->path_of(where) : root_.path(),
             out_of_memory());
    } catch (const std::bad_alloc&) {
      ++counts.failure_count;  // not even the message fits
    }
  }

  const sweep_root& root_;
  const failure_handler& on_failure_;
  const sweep_options& options_;
  unsigned cpus_ = 1;
  unsigned most_workers_ = 1;
  std::optional<directory_tree> tree_;
  std::optional<scheduler<pending_directory>> scheduler_;

  std::mutex report_lock_;

  std::mutex results_lock_;  // guards the one below
  sweep_result helper_results_;

  std::mutex retries_lock_;  // guards the one below
  std::vector<held_entry> retries_;

  listings_in_flight listings_;
};

}  // namespace

sweep_result sweep(const sweep_root& root, const failure_handler& on_failure,
                   const sweep_options& options) {
  return parallel_sweep(root, on_failure, options).run();
}

}  // namespace plenvar
