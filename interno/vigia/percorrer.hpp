#pragma once
// Walking netlink messages and their attributes with every length checked against the buffer;
// shared by the readers of each kind of kernel notification.

#include <libmnl/libmnl.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace vigia {

// The attributes of one message, walked within `fim` (the end of the message as its header
// says, never past the buffer). Returns false on an attribute whose length does not fit.
template <class F>
bool percorrerAtributos(const nlattr* attr, const std::uint8_t* fim, F&& visitar) {
  for (;;) {
    const auto resto = fim - reinterpret_cast<const std::uint8_t*>(attr);
    // Less than a header left is the padding of the last attribute.
    if (resto < static_cast<std::ptrdiff_t>(sizeof(nlattr))) return true;
    if (!mnl_attr_ok(attr, static_cast<int>(resto))) return false;
    if (!visitar(attr)) return false;
    const auto passo = static_cast<std::ptrdiff_t>(MNL_ALIGN(attr->nla_len));
    if (passo >= resto) return true;
    attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const std::uint8_t*>(attr) + passo);
  }
}

// Walks the messages of a buffer whose start is suitably aligned.
template <class F>
void percorrerMensagens(const void* base, std::size_t tamanho, F&& visitar) {
  int resto = static_cast<int>(std::min<std::size_t>(tamanho, INT_MAX));
  const auto* nlh = static_cast<const nlmsghdr*>(base);
  // mnl_nlmsg_ok: a whole header is there and the message's length fits in what is left. It
  // compares the length as a signed number, so a length above INT_MAX would pass: that is
  // checked here first.
  while (resto >= static_cast<int>(sizeof(nlmsghdr)) && nlh->nlmsg_len <= static_cast<unsigned>(resto) &&
         mnl_nlmsg_ok(nlh, resto)) {
    if (!visitar(nlh)) return;
    nlh = mnl_nlmsg_next(nlh, &resto);
  }
}

// The same over any bytes: headers are read in place and need their natural alignment, so a
// buffer that lacks it (a test table, a fuzzer's input) is copied first.
template <class F>
void percorrerBytes(std::span<const std::uint8_t> dados, F&& visitar) {
  std::vector<std::uint32_t> alinhado;
  const void* base = dados.data();
  if (reinterpret_cast<std::uintptr_t>(base) % alignof(nlmsghdr) != 0) {
    alinhado.resize((dados.size() + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t));
    if (!dados.empty()) std::memcpy(alinhado.data(), dados.data(), dados.size());
    base = alinhado.data();
  }
  percorrerMensagens(base, dados.size(), visitar);
}

}  // namespace vigia
