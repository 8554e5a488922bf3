// Our table as a whole: put in place, taken away, asked about. Each is one batch through the
// seam, so each is all or nothing in the kernel.

#include <charconv>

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
  for (std::string_view linha : comum::Linhas(*r)) {
    if (comum::Aparar(linha) == procurada) return true;
  }
  return false;
}

std::string LoteDaPolitica(const Politica& politica) {
  if (std::holds_alternative<Livre>(politica)) return LoteDeRemocao();
  if (const auto* regras = std::get_if<Regras>(&politica)) {
    Regras agora = *regras;
    agora.exclusao = ExclusaoNaMaquina();
    return Lote(agora);
  }
  Bloqueado agora = std::get<Bloqueado>(politica);
  agora.exclusao = ExclusaoNaMaquina();
  return LoteBloqueado(agora);
}

std::string LoteDeListagem() {
  return "list table inet " + Tabela + "\n";
}

std::optional<ServidorDaTabela> LerServidorDaListagem(std::string_view listagem) {
  // The outgoing chain's rule "ip daddr A udp dport P accept" (or "ip6 daddr ..."), the only
  // rule of the table with that shape; anything that does not read back as an address and a
  // port is not it.
  for (std::string_view linha : comum::Linhas(listagem)) {
    const auto palavras = comum::Palavras(linha);
    if (palavras.size() != 7 || (palavras[0] != "ip" && palavras[0] != "ip6") || palavras[1] != "daddr" ||
        palavras[3] != "udp" || palavras[4] != "dport" || palavras[6] != "accept") {
      continue;
    }
    auto endereco = comum::LerEndereco(palavras[2]);
    unsigned porta = 0;
    const std::string_view p = palavras[5];
    const auto [fimDaPorta, erro] = std::from_chars(p.data(), p.data() + p.size(), porta);
    if (!endereco || erro != std::errc() || fimDaPorta != p.data() + p.size() || porta == 0 || porta > 65535) continue;
    return ServidorDaTabela{std::move(*endereco), static_cast<std::uint16_t>(porta)};
  }
  return std::nullopt;
}

comum::Resultado<std::optional<ServidorDaTabela>> ServidorNaTabela(const Nft& nft) {
  auto ativo = Ativo(nft);
  if (!ativo) return comum::Falha(ativo.error());
  if (!*ativo) return std::optional<ServidorDaTabela>();
  auto r = nft(LoteDeListagem());
  if (!r) return comum::Falha(r.error());
  return LerServidorDaListagem(*r);
}

}  // namespace bloqueio
