#include "wayland_exit.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace zk::gui {
namespace {

constexpr const char* kLibrary = "libQt6WaylandClient.so";

// An address from the dynamic section: the loader has relocated it already on most
// systems, otherwise it is relative to the object's base.
template <class T>
const T* dyn_ptr(const dl_phdr_info* info, ElfW(Addr) value) {
  return reinterpret_cast<const T*>(value < info->dlpi_addr ? info->dlpi_addr + value : value);
}

struct Object {
  const dl_phdr_info* info = nullptr;
  const ElfW(Sym) * syms = nullptr;
  const char* strs = nullptr;
  ElfW(Addr) relro_begin = 0, relro_end = 0;
};

// Points the slot at to; the page is writable only for the store when it was read-only
// after relocation.
void set_slot(const Object& o, ElfW(Addr) at, void* to) {
  const auto page = static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(at & ~(page - 1));
  const bool relro = at >= o.relro_begin && at < o.relro_end;
  if (relro && ::mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return;
  *reinterpret_cast<void**>(at) = to;
  if (relro) ::mprotect(start, page, PROT_READ);
}

// The relocations of [rels, rels + size) that bind _exit.
void redirect(const Object& o, const ElfW(Rela) * rels, ElfW(Xword) size, void* to) {
  if (!rels) return;
  for (ElfW(Xword) i = 0; i < size / sizeof(ElfW(Rela)); ++i) {
    const auto type = ELF64_R_TYPE(rels[i].r_info);
    if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
    const auto sym = ELF64_R_SYM(rels[i].r_info);
    if (sym == 0 || std::strcmp(o.strs + o.syms[sym].st_name, "_exit") != 0) continue;
    set_slot(o, o.info->dlpi_addr + rels[i].r_offset, to);
  }
}

int visit(dl_phdr_info* info, std::size_t, void* held) {
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, kLibrary)) return 0;
  Object o;
  o.info = info;
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC)
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      o.relro_begin = info->dlpi_addr + ph.p_vaddr;
      o.relro_end = o.relro_begin + ph.p_memsz;
    }
  }
  if (!dyn) return 1;
  const ElfW(Rela)* jmprel = nullptr, *rela = nullptr;
  ElfW(Xword) jmprel_size = 0, rela_size = 0;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_SYMTAB:
        o.syms = dyn_ptr<ElfW(Sym)>(info, dyn->d_un.d_ptr);
        break;
      case DT_STRTAB:
        o.strs = dyn_ptr<char>(info, dyn->d_un.d_ptr);
        break;
      case DT_JMPREL:
        jmprel = dyn_ptr<ElfW(Rela)>(info, dyn->d_un.d_ptr);
        break;
      case DT_PLTRELSZ:
        jmprel_size = dyn->d_un.d_val;
        break;
      case DT_RELA:
        rela = dyn_ptr<ElfW(Rela)>(info, dyn->d_un.d_ptr);
        break;
      case DT_RELASZ:
        rela_size = dyn->d_un.d_val;
        break;
      default:
        break;
    }
  }
  if (!o.syms || !o.strs) return 1;
  redirect(o, jmprel, jmprel_size, held);
  redirect(o, rela, rela_size, held);
  return 1;
}

}  // namespace

void hold_wayland_exit(void (*held)(int)) {
#if defined(__x86_64__)
  ::dl_iterate_phdr(visit, reinterpret_cast<void*>(held));
#else
  (void)held;
#endif
}

}  // namespace zk::gui
