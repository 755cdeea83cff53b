// One owner for every kind of system resource (as WIL's unique_any): a
// descriptor, a handle, memory a system call allocated. What differs per
// kind lives in its Traits:
//
//   struct traits {
//     using type = ...;                 // the resource as the system gives it
//     static type empty();              // the value that holds nothing
//     static bool isEmpty(type r);      // every value that means "nothing"
//     static void close(type r);        // gives the resource back; result ignored
//   };
//
// An owner that must learn whether the close succeeded releases the
// resource and closes it itself.
#pragma once

#include <utility>

namespace velunara {

// A move-only owner of one resource, closed by Traits::close when it is
// reset, assigned over or destroyed. Any value that Traits::isEmpty accepts
// is stored as Traits::empty().
template <class Traits>
class uniqueResource {
 public:
  using type = typename Traits::type;

  uniqueResource() = default;
  explicit uniqueResource(type r) : r_(Traits::isEmpty(r) ? Traits::empty() : r) {}
  uniqueResource(uniqueResource&& o) noexcept : r_(std::exchange(o.r_, Traits::empty())) {}
  uniqueResource& operator=(uniqueResource&& o) noexcept {
    if (this != &o) reset(std::exchange(o.r_, Traits::empty()));
    return *this;
  }
  uniqueResource(const uniqueResource&) = delete;
  uniqueResource& operator=(const uniqueResource&) = delete;
  ~uniqueResource() { reset(); }

  type get() const { return r_; }
  explicit operator bool() const { return !Traits::isEmpty(r_); }
  // Gives up ownership: the caller closes what it gets.
  type release() { return std::exchange(r_, Traits::empty()); }
  // Closes the resource held, if any, and holds `r` instead.
  void reset(type r = Traits::empty()) {
    const type old = std::exchange(r_, Traits::isEmpty(r) ? Traits::empty() : r);
    if (!Traits::isEmpty(old)) Traits::close(old);
  }

 private:
  type r_ = Traits::empty();
};

}  // namespace velunara
