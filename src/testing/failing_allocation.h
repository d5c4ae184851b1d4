// Running out of memory on demand, for the tests: the program's operator new
// is replaced by one that can be told to fail once.
#ifndef PLENVAR_TESTING_FAILING_ALLOCATION_H_
#define PLENVAR_TESTING_FAILING_ALLOCATION_H_

namespace plenvar::testing {

// Makes the calling thread's allocation after the next `count` throw
// std::bad_alloc, once; a negative count makes none fail.
void fail_allocation_after(long count);

// Whether the failure asked for has happened.
bool allocation_failed();

}  // namespace plenvar::testing

#endif  // PLENVAR_TESTING_FAILING_ALLOCATION_H_
