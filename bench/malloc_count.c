// Counts the heap allocations of the process it is preloaded into, for the mallocs per request
// of bench/run:
//
//   cc -O2 -fPIC -shared -o malloc_count.so bench/malloc_count.c
//   LD_PRELOAD=./malloc_count.so BENCH_MALLOC_COUNT_FILE=counts quorvia-api
//
// Every malloc, calloc, realloc and aligned allocation is one count; operator new (also the
// aligned forms) allocates through these, so it is counted there, once. free is not counted.
// The counts live in the named file, mapped shared: one 64-byte slot per thread, so that the
// server's threads never write the same cache line, and the sum of all 8-byte words of the file
// is the total at any moment (`od -An -t u8 -v counts`), without a signal or a thread here.
// Without BENCH_MALLOC_COUNT_FILE it counts nothing.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

// glibc's own allocator under its exported internal names: calling them needs no dlsym, which
// itself allocates.
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

enum { kSlots = 512, kSlotBytes = 64 };

struct slot {
  _Atomic uint64_t count;
  char padding[kSlotBytes - sizeof(uint64_t)];
};

static struct slot* slots;
static atomic_uint next_slot;
static __thread int thread_slot __attribute__((tls_model("initial-exec"))) = -1;

__attribute__((constructor)) static void open_counts(void) {
  const char* path = getenv("BENCH_MALLOC_COUNT_FILE");
  if (path == NULL || *path == '\0')
    return;
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  const size_t bytes = (size_t)kSlots * kSlotBytes;
  if (ftruncate(fd, (off_t)bytes) == 0) {
    void* mapped = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED)
      slots = mapped;
  }
  close(fd);
}

static inline void count(void) {
  struct slot* all = slots;
  if (all == NULL)
    return;
  int index = thread_slot;
  if (index < 0) {
    // More threads than slots share slots; the atomic add keeps their counts right.
    index = (int)(atomic_fetch_add_explicit(&next_slot, 1, memory_order_relaxed) % kSlots);
    thread_slot = index;
  }
  atomic_fetch_add_explicit(&all[index].count, 1, memory_order_relaxed);
}

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
  count();
  return __libc_calloc(count_, size);
}

void* realloc(void* pointer, size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  count();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == NULL && size != 0)
    return ENOMEM;
  *out = pointer;
  return 0;
}

void* valloc(size_t size) {
  count();
  return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}
