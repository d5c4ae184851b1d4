#include "sweep/directory_tree.h"

#include <string>
#include <vector>

namespace plenvar {
namespace {

using host_fs::handle;
using host_fs::kNoHandle;

// The reason given for a directory that was moved or replaced while the
// sweep ran, which no system error names: an error category of the sweep's
// own. The base is private: Boost's category base has a non-virtual
// destructor by design, and no category is destroyed through it.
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

}  // namespace

directory_tree::directory_tree(const fs::path& root_path, kept_handle_limits limits,
                               std::function<void(const fs::path&)> after_giving_up,
                               lost_handler on_lost)
    : root_path_(root_path),
      limits_(limits),
      after_giving_up_(std::move(after_giving_up)),
      on_lost_(std::move(on_lost)) {}

const std::shared_ptr<directory_node>& directory_tree::make_root() {
  root_ = std::make_shared<directory_node>(nullptr, name_string());
  return root_;
}

void directory_tree::keep(const std::shared_ptr<directory_node>& node, owned_handle directory,
                          std::size_t children) {
  bool counted;
  {
    std::lock_guard<std::mutex> hold(node->lock);
    node->kept = directory.release();
    node->unopened_children = children;
    // The root's, and those that are never given up, are reckoned apart.
    counted = node != root_ && node->identity_known;
    if (counted) ++kept_;
  }
  if (!counted) return;
  {
    std::lock_guard<std::mutex> hold(node->parent->lock);
    node->parent->leads_back = node;
  }
  gained(*node);
}

// A directory that has just come to hold a handle: what keeps the kept
// handles within their limit (handle_budget.h). Near the limit it is
// offered to be given up, the oldest first: in a walk that goes deep first,
// the oldest is needed last. Past the limits, the oldest idle ones give
// theirs up, first those that a subdirectory leads back to.
void directory_tree::gained(directory_node& node) {
  if (kept_ > limits_.offered_from) offer(node.weak_from_this());
  if (kept_ > limits_.led_back_most) give_up_oldest(limits_.led_back_most, /*any=*/false);
  if (kept_ > limits_.most) give_up_oldest(limits_.most, /*any=*/true);
}

void directory_tree::offer(std::weak_ptr<directory_node> node) noexcept {
  try {
    std::lock_guard<std::mutex> hold(offered_lock_);
    // Offers are taken only past the limit: while the sweep stays below it,
    // the oldest are dropped, so that the directories done long ago do not
    // pile up here.
    while (offered_.size() > limits_.most + kMostOffersPastTheLimit) offered_.pop_front();
    offered_.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
    // Not offered: it is settled as its subdirectories are opened.
  }
}

// Gives up the handles of the oldest idle directories while more than
// `down_to` are kept: those that a subdirectory can lead back to, or with
// `any`, those too that will have to be reopened from above. The others are
// offered again, those no longer kept dropped. A few tries a call, so that
// no worker stays here long; with `any`, as many as there are offers, as
// only those in use are passed over, and the limit holds.
void directory_tree::give_up_oldest(std::size_t down_to, bool any) {
  std::size_t tries = 8;
  if (any) {
    std::lock_guard<std::mutex> hold(offered_lock_);
    tries = offered_.size();
  }
  for (std::size_t tried = 0; tried < tries && kept_ > down_to; ++tried) {
    std::shared_ptr<directory_node> oldest;
    {
      std::lock_guard<std::mutex> hold(offered_lock_);
      if (offered_.empty()) return;
      oldest = offered_.front().lock();
      offered_.pop_front();
    }
    if (!oldest) continue;
    bool gave_up = false;
    {
      std::lock_guard<std::mutex> hold(oldest->lock);
      if (oldest->kept == kNoHandle) continue;
      if (oldest->users == 0 && oldest->unopened_children > 0 &&
          (any || led_back_later(*oldest))) {
        give_up(*oldest);
        gave_up = true;
      }
    }
    if (gave_up) {
      call_after_giving_up(*oldest);
    } else {
      offer(oldest);
    }
  }
}

handle directory_tree::acquire(sweep_result& counts, directory_node& directory) {
  if (directory.lost) return kNoHandle;
  {
    std::lock_guard<std::mutex> hold(directory.lock);
    if (directory.kept != kNoHandle) {
      ++directory.users;
      return directory.kept;
    }
  }
  return reopen(counts, directory);
}

handle directory_tree::reopen(sweep_result& counts, directory_node& directory) {
  {
    // A handle on its way up from below (hand_up) is a few steps away,
    // where any other way back may be far longer.
    std::unique_lock<std::mutex> waiting(handed_up_lock_);
    handed_up_.wait(waiting, [&directory] {
      std::lock_guard<std::mutex> hold(directory.lock);
      return directory.handles_on_the_way == 0;
    });
  }
  handle through = use_if_kept(directory);
  if (through != kNoHandle) return through;
  through = reopen_from_below(directory, steps_from_above(directory));
  if (through == kNoHandle) {
    // One at a time: workers taking the subdirectories still waiting along
    // a chain need directories close to one another, and once one is
    // reopened from above, the next is a few steps up from it.
    std::lock_guard<std::mutex> one_at_a_time(reopening_from_above_);
    through = use_if_kept(directory);
    if (through != kNoHandle) return through;
    through = reopen_from_below(directory, steps_from_above(directory));
    if (through == kNoHandle) {
      bool in_use = false;
      through = reopen_from_above(counts, directory, in_use);
      if (in_use || through == kNoHandle) return through;
    }
  }

  std::unique_lock<std::mutex> hold(directory.lock);
  if (directory.kept != kNoHandle) {
    host_fs::close(through);  // another worker reopened it meanwhile
  } else {
    directory.kept = through;
    ++kept_;
  }
  ++directory.users;
  const handle reopened = directory.kept;
  hold.unlock();
  gained(directory);
  return reopened;
}

// The handle a directory holds, to open through, or kNoHandle.
handle directory_tree::use_if_kept(directory_node& directory) {
  std::lock_guard<std::mutex> hold(directory.lock);
  if (directory.kept == kNoHandle) return kNoHandle;
  ++directory.users;
  return directory.kept;
}

// How many directories a reopen from above opens: the given-up ancestors
// up to the nearest one still open, and the directory itself.
std::size_t directory_tree::steps_from_above(const directory_node& directory) {
  std::size_t steps = 1;
  for (directory_node* base = directory.parent.get(); base != nullptr;
       base = base->parent.get(), ++steps) {
    std::lock_guard<std::mutex> hold(base->lock);
    if (base->kept != kNoHandle) break;
  }
  return steps;
}

// Reopens a given-up directory by steps up from the nearest open one among
// the subdirectories that last kept a handle, and theirs in turn, each
// step checked against the identity recorded; kNoHandle when there is none
// within `most_steps`, or a step meets another directory (something below
// moved), for the way down from above to decide.
handle directory_tree::reopen_from_below(directory_node& directory, std::size_t most_steps) {
  std::vector<std::shared_ptr<directory_node>> closed_on_the_way;  // downwards
  std::shared_ptr<directory_node> below;
  {
    std::lock_guard<std::mutex> hold(directory.lock);
    below = directory.leads_back.lock();
  }
  handle through = kNoHandle;
  while (below && closed_on_the_way.size() < most_steps) {
    std::shared_ptr<directory_node> further;
    {
      std::lock_guard<std::mutex> hold(below->lock);
      if (below->kept != kNoHandle) {
        ++below->users;
        through = below->kept;
        break;
      }
      further = below->leads_back.lock();
    }
    closed_on_the_way.push_back(std::move(below));
    below = std::move(further);
  }
  if (through == kNoHandle) return kNoHandle;

  bool own = false;
  const auto step_up = [&](const directory_node& expected) {
    const handle up = open_parent_of(through, expected);
    if (own) {
      host_fs::close(through);
    } else {
      end_use(*below);
    }
    through = up;
    own = true;
    return up != kNoHandle;
  };
  for (auto on_the_way = closed_on_the_way.rbegin(); on_the_way != closed_on_the_way.rend();
       ++on_the_way) {
    if (!step_up(**on_the_way)) return kNoHandle;
  }
  return step_up(directory) ? through : kNoHandle;
}

// The directory that holds `directory`, opened with one step up, when it is
// `expected`, the one first opened there; kNoHandle otherwise.
handle directory_tree::open_parent_of(handle directory, const directory_node& expected) {
  boost::system::error_code error;
  const handle up = host_fs::open_parent(directory, error);
  host_fs::identity met;
  if (up != kNoHandle && host_fs::identify(up, met, error) && met == expected.identity) return up;
  if (up != kNoHandle) host_fs::close(up);
  return kNoHandle;
}

// Reopens a given-up directory through the nearest ancestor still open,
// one name at a time without following links, and checks at every step
// that the directory met is the one first opened under that name. When a
// handle is handed up to the directory meanwhile, it is the one returned,
// already `in_use`.
handle directory_tree::reopen_from_above(sweep_result& counts, directory_node& directory,
                                         bool& in_use) {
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
    const handle handed = own ? use_if_kept(directory) : kNoHandle;
    if (handed != kNoHandle) {
      keep_on_the_way(**(step - 1), through);
      in_use = true;
      return handed;
    }
    boost::system::error_code error;
    const handle next = host_fs::open_subdirectory(through, here.name, error);
    // What cannot be identified now is not known to be the same: the
    // host's reason is reported then, as no move may have happened.
    host_fs::identity met;
    const bool same = next != kNoHandle && here.identity_known &&
                      host_fs::identify(next, met, error) && met == here.identity;
    if (own) {
      keep_on_the_way(**(step - 1), through);
    } else {
      end_use(*base);
    }
    if (!same) {
      if (next != kNoHandle) host_fs::close(next);
      if (!here.lost.exchange(true)) {
        on_lost_(counts, path_of(&here), error ? error : moved_or_replaced());
      }
      // What lies below a lost directory on the way is skipped with it.
      for (auto below = step.base() - 1; below != chain.begin();) (*--below)->lost = true;
      return kNoHandle;
    }
    through = next;
    own = true;
  }
  return through;
}

void directory_tree::finish_child(directory_node& directory, bool was_using) {
  handle done_with = kNoHandle;
  settled outcome;
  {
    std::lock_guard<std::mutex> hold(directory.lock);
    if (was_using) --directory.users;
    --directory.unopened_children;
    outcome = settle(directory, done_with);
  }
  after_settling(directory, outcome, done_with);
}

void directory_tree::end_use(directory_node& directory) {
  handle done_with = kNoHandle;
  settled outcome;
  {
    std::lock_guard<std::mutex> hold(directory.lock);
    --directory.users;
    outcome = settle(directory, done_with);
  }
  after_settling(directory, outcome, done_with);
}

// Decides on an idle directory's handle: gives it up when more are kept
// than the process can spare, and hands it out in `done_with` when nothing
// is left to open through it. Called with the directory's lock held.
directory_tree::settled directory_tree::settle(directory_node& directory, handle& done_with) {
  // One with no identity is never reopened, so whatever below it is
  // reopened goes through its handle: it closes with the node.
  if (directory.kept == kNoHandle || directory.users > 0 || &directory == root_.get() ||
      !directory.identity_known) {
    return settled::unchanged;
  }
  if (directory.unopened_children == 0) {
    done_with = std::exchange(directory.kept, kNoHandle);
    return settled::done;
  }
  if (kept_ <= limits_.led_back_most) return settled::unchanged;
  // One that a subdirectory can lead back to gives its handle up first;
  // one that would have to be reopened from above only past the limit, and
  // then the oldest such first (after_settling).
  if (!led_back_later(directory)) {
    return kept_ <= limits_.most ? settled::unchanged : settled::over_limit;
  }
  give_up(directory);
  return settled::given_up;
}

void directory_tree::give_up(directory_node& directory) {
  host_fs::close(std::exchange(directory.kept, kNoHandle));
  --kept_;
}

// A directory met on the way down to one reopened keeps the handle opened
// for it while there is room, if it still has subdirectories to open: in
// a walk that goes deep first they are the next to be needed.
void directory_tree::keep_on_the_way(directory_node& directory, handle opened) {
  {
    std::lock_guard<std::mutex> hold(directory.lock);
    if (directory.kept == kNoHandle && directory.unopened_children > 0 && kept_ < limits_.most) {
      directory.kept = opened;
      ++kept_;
      opened = kNoHandle;
    }
  }
  if (opened == kNoHandle) {
    gained(directory);
  } else {
    host_fs::close(opened);
  }
}

// Whether the subdirectory that last kept a handle still has subdirectories
// to open through it: then it is sure to be done later, and to lead back up
// then (hand_up). Called with the directory's lock held; takes the
// subdirectory's, the one place where two are held, always in this order.
bool directory_tree::led_back_later(directory_node& directory) {
  const std::shared_ptr<directory_node> below = directory.leads_back.lock();
  if (!below) return false;
  std::lock_guard<std::mutex> hold(below->lock);
  return below->unopened_children > 0;
}

void directory_tree::after_settling(directory_node& directory, settled outcome,
                                    handle done_with) {
  if (outcome == settled::given_up) call_after_giving_up(directory);
  if (outcome == settled::done) hand_up(directory, done_with);
  if (outcome == settled::over_limit) {
    // In a walk that goes deep first the oldest is needed last; this one,
    // only when no other could be given up.
    give_up_oldest(limits_.most, /*any=*/true);
    bool gave_up = false;
    {
      std::lock_guard<std::mutex> hold(directory.lock);
      if (kept_ > limits_.most && directory.kept != kNoHandle && directory.users == 0 &&
          directory.unopened_children > 0) {
        give_up(directory);
        gave_up = true;
      }
    }
    if (gave_up) call_after_giving_up(directory);
  }
}

// A handle no longer needed climbs, one checked step up a level, to the
// nearest ancestor that gave its own handle up and still has subdirectories
// to open, through those on the way that have nothing left to open and no
// handle: so the walk coming back up a deep chain pays one open a level,
// however the directories still waiting are spread along it. It is closed
// when an ancestor on the way keeps a handle, or none within a few levels
// wants one.
void directory_tree::hand_up(directory_node& directory, handle done_with) {
  directory_node* const wanting = nearest_wanting_ancestor(directory);
  if (wanting == nullptr) {
    host_fs::close(done_with);
    --kept_;
    return;
  }
  handle through = done_with;
  for (directory_node* here = &directory; through != kNoHandle;) {
    directory_node& parent = *here->parent;
    const handle up = open_parent_of(through, parent);
    host_fs::close(through);
    through = up;
    if (&parent == wanting) break;
    here = &parent;
  }
  bool installed = false;
  {
    std::lock_guard<std::mutex> hold(wanting->lock);
    if (through != kNoHandle && wanting->kept == kNoHandle && wanting->unopened_children > 0) {
      wanting->kept = through;  // reckoned in place of the one closed
      installed = true;
    }
    --wanting->handles_on_the_way;
  }
  {
    std::lock_guard<std::mutex> hold(handed_up_lock_);
    handed_up_.notify_all();
  }
  if (installed) {
    gained(*wanting);
    return;
  }
  if (through != kNoHandle) host_fs::close(through);
  --kept_;
}

// The ancestor that a handle handed up from `directory` would serve, when
// only directories with no handle and nothing left to open lie between
// them, at most kMostLevelsClimbed levels up; null otherwise. The handle is
// counted on its way to the one found (handles_on_the_way), for hand_up to
// count off when it arrives or is lost.
directory_node* directory_tree::nearest_wanting_ancestor(const directory_node& directory) {
  constexpr int kMostLevelsClimbed = 64;
  directory_node* parent = directory.parent.get();
  for (int level = 0; level < kMostLevelsClimbed; ++level, parent = parent->parent.get()) {
    if (parent == nullptr || parent == root_.get() || !parent->identity_known || parent->lost) {
      return nullptr;
    }
    std::lock_guard<std::mutex> hold(parent->lock);
    if (parent->kept != kNoHandle) return nullptr;
    if (parent->unopened_children > 0) {
      ++parent->handles_on_the_way;
      return parent;
    }
  }
  return nullptr;
}

void directory_tree::call_after_giving_up(directory_node& directory) {
  if (after_giving_up_) after_giving_up_(path_of(&directory));
}

fs::path directory_tree::path_of(const directory_node* directory) const {
  std::vector<const name_string*> names;
  for (; directory != nullptr && directory->parent; directory = directory->parent.get()) {
    names.push_back(&directory->name);
  }
  fs::path path = root_path_;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path /= **name;
  return path;
}

}  // namespace plenvar
