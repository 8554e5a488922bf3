// Link, route and nftables messages come from the kernel, but the parser must hold for any bytes: nothing
// read past the buffer (the sanitizers see to that), and whatever it reports stays within what
// the message format allows.

#include <linux/if.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vigia/vigia.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  for (const auto& m : vigia::Decodificar(std::span<const std::uint8_t>(dados, tamanho))) {
    if (const auto* r = std::get_if<vigia::Rota>(&m)) {
      if (r->Familia != AF_INET && r->Familia != AF_INET6) std::abort();
      if (r->Prefixo > (r->Familia == AF_INET ? 32u : 128u)) std::abort();
      if (r->Saida < 0) std::abort();
    } else {
      const auto& e = std::get<vigia::Enlace>(m);
      if (e.Nome.size() >= IFNAMSIZ || e.Nome.find('\0') != std::string::npos) std::abort();
    }
  }
  for (const auto& e : vigia::DecodificarNftables(std::span<const std::uint8_t>(dados, tamanho))) {
    if (e.Tabela.find('\0') != std::string::npos || e.Programa.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
