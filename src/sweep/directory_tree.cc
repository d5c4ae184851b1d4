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

directory_tree::directory_tree(const fs::path& root_path, std::size_t kept_limit,
                               std::function<void(const fs::path&)> after_giving_up,
                               lost_handler on_lost)
    : root_path_(root_path),
      kept_limit_(kept_limit),
      after_giving_up_(std::move(after_giving_up)),
      on_lost_(std::move(on_lost)) {}

const std::shared_ptr<directory_node>& directory_tree::make_root() {
  root_ = std::make_shared<directory_node>(nullptr, name_string());
  return root_;
}

void directory_tree::keep(const std::shared_ptr<directory_node>& node, owned_handle directory,
                          std::size_t children) {
  bool gave_up;
  {
    std::lock_guard<std::mutex> hold(node->lock);
    node->kept = directory.release();
    node->unopened_children = children;
    // The root's, and those that are never given up, are reckoned apart.
    if (node != root_ && node->identity_known) ++kept_;
    gave_up = settle(*node);
  }
  if (gave_up) given_up(*node);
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

// Reopens a given-up directory through the nearest ancestor still open,
// one name at a time without following links, and checks at every step
// that the directory met is the one first opened under that name.
handle directory_tree::reopen(sweep_result& counts, directory_node& directory) {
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
    // What cannot be identified now is not known to be the same: the
    // host's reason is reported then, as no move may have happened.
    host_fs::identity met;
    const bool same = next != kNoHandle && here.identity_known &&
                      host_fs::identify(next, met, error) && met == here.identity;
    if (own) {
      host_fs::close(through);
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

void directory_tree::finish_child(directory_node& directory, bool was_using) {
  bool gave_up;
  {
    std::lock_guard<std::mutex> hold(directory.lock);
    if (was_using) --directory.users;
    --directory.unopened_children;
    gave_up = settle(directory);
  }
  if (gave_up) given_up(directory);
}

void directory_tree::end_use(directory_node& directory) {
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
bool directory_tree::settle(directory_node& directory) {
  // One with no identity is never reopened, so whatever below it is
  // reopened goes through its handle: it closes with the node.
  if (directory.kept == kNoHandle || directory.users > 0 || &directory == root_.get() ||
      !directory.identity_known) {
    return false;
  }
  const bool needed = directory.unopened_children > 0;
  if (needed && kept_ <= kept_limit_) return false;
  host_fs::close(directory.kept);
  directory.kept = kNoHandle;
  --kept_;
  return needed;
}

void directory_tree::given_up(directory_node& directory) {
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
