#include "sweep/handle_budget.h"

#include <algorithm>

namespace plenvar {

handle_budget fit_handle_budget(std::size_t free_handles, unsigned fixed_workers, unsigned cpus,
                                std::optional<std::size_t> kept) {
  handle_budget budget;
  const std::size_t usable =
      free_handles > kSpareHandles + 1 ? free_handles - kSpareHandles - 1 : 0;
  const std::size_t fit = std::max<std::size_t>(1, usable / kHandlesPerWorker);
  if (fixed_workers != 0) {
    budget.start_workers = budget.most_workers =
        static_cast<unsigned>(std::min<std::size_t>(fixed_workers, fit));
  } else {
    budget.start_workers = static_cast<unsigned>(std::min<std::size_t>(cpus, fit));
    const std::size_t beyond = std::min<std::size_t>(kMostWorkers, usable / 2 / kHandlesPerWorker);
    budget.most_workers =
        static_cast<unsigned>(std::max<std::size_t>(budget.start_workers, beyond));
  }
  const std::size_t for_workers = kHandlesPerWorker * budget.most_workers;
  budget.kept_limit = kept.value_or(usable > for_workers ? usable - for_workers : 0);
  return budget;
}

}  // namespace plenvar
