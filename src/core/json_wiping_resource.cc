// The memory resource for secret JSON texts: every block goes back wiped.
#include "core/json_record.h"

#include <new>

#include <boost/json/memory_resource.hpp>

#include "core/secure_memory.h"

namespace ostrelan {

namespace bj = boost::json;

namespace {

// Blocks from the global heap, overwritten with zeros before they go back.
class WipingResource final : public bj::memory_resource {
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(n, std::align_val_t(align));
    return ::operator new(n);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    secure_wipe(p, n);
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::operator delete(p);
    }
  }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

bj::storage_ptr wiping_json_storage() {
  static WipingResource resource;
  return bj::storage_ptr(&resource);
}

}  // namespace ostrelan
