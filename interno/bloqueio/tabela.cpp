// Our table as a whole: put in place, taken away, asked about. Each is one batch through the
// seam, so each is all or nothing in the kernel.

#include "bloqueio/bloqueio.hpp"

namespace bloqueio {

comum::Resultado<void> Aplicar(const Nft& nft, const Regras& regras) {
  auto r = nft(Lote(regras));
  if (!r) return comum::Falha(r.error());
  return {};
}

comum::Resultado<void> Remover(const Nft& nft) {
  auto r = nft(LoteDeRemocao());
  if (!r) return comum::Falha(r.error());
  return {};
}

comum::Resultado<bool> Ativo(const Nft& nft) {
  auto r = nft(LoteDeConsulta());
  if (!r) return comum::Falha(r.error());
  // One line per table: "table inet NAME".
  const std::string procurada = "table inet " + Tabela;
  std::string_view resto = *r;
  while (!resto.empty()) {
    const auto fim = resto.find('\n');
    if (comum::Aparar(resto.substr(0, fim)) == procurada) return true;
    if (fim == std::string_view::npos) break;
    resto.remove_prefix(fim + 1);
  }
  return false;
}

}  // namespace bloqueio
