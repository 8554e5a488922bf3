// The settings text, line by line. A line that cannot be taken as written is reported and
// skipped; for BloqueioSempre, the one setting that protects, doubt means "sim".

#include <fmt/format.h>

#include <array>
#include <map>

#include "ajustes/ajustes.hpp"

namespace ajustes {

namespace {

// Each line is trimmed, split at its first "=" and matched against this table, and its value then
// goes to simOuNao or LerApi. Problems become numbered messages in the result, and reading goes
// on. Two pieces of state span the lines: the map of keys already accepted, and the BloqueioSempre
// flag, which reaches the result only after the last line.
constexpr std::array<std::string_view, 3> chaves = {"BloqueioSempre", "ConectarAoIniciar", "Api"};

// Keys and yes/no values are read without regard to letter case, so "bloqueiosempre=Sim" asks
// for what it plainly means.
std::optional<std::string_view> chaveConhecida(std::string_view chave) {
  for (std::string_view c : chaves) {
    // Returns the table's spelling, not the caller's, so Interpretar can compare keys with == and
    // "API" and "api" share one map entry.
    if (comum::IguaisSemCaixa(c, chave)) return c;
  }
  return std::nullopt;
}

std::optional<bool> simOuNao(std::string_view valor) {
  if (comum::IguaisSemCaixa(valor, "sim")) return true;
  if (comum::IguaisSemCaixa(valor, "nao")) return false;
  return std::nullopt;
}

}  // namespace

Leitura Interpretar(std::string_view texto) {
  Leitura l;
  bool bloqueioPedido = false;
  std::map<std::string_view, std::size_t> vistas;  // key -> line where it last took effect
  const auto linhas = comum::Linhas(texto);
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    const std::size_t numero = i + 1;
    const std::string_view linha = comum::Aparar(linhas[i]);
    if (linha.empty() || linha.starts_with('#')) continue;
    const auto aviso = [&](const std::string& mensagem) {
      l.avisos.push_back(fmt::format("linha {}: {}", numero, mensagem));
    };

    const auto igual = linha.find('=');
    // Without "=", igual is npos and this takes the whole line; the next check rejects that, and
    // "=sim" too.
    const std::string_view escrita = comum::Aparar(linha.substr(0, igual));
    if (igual == std::string_view::npos || escrita.empty()) {
      aviso(fmt::format("esperava chave=valor e encontrei {}; linha ignorada", comum::citar(linha)));
      continue;
    }
    const auto chave = chaveConhecida(escrita);
    if (!chave) {
      aviso(fmt::format("chave desconhecida {}; linha ignorada", comum::citar(escrita)));
      continue;
    }
    const std::string_view valor = comum::Aparar(linha.substr(igual + 1));
    const auto invalido = [&](std::string_view uso, std::string_view efeito) {
      aviso(fmt::format("valor {} inválido para {} (use {}); {}", comum::citar(valor), *chave, uso, efeito));
    };
    const auto repetida = [&](std::string_view efeito) {
      if (auto anterior = vistas.find(*chave); anterior != vistas.end()) {
        aviso(fmt::format("{} repetida (já estava na linha {}); {}", *chave, anterior->second, efeito));
      }
      vistas.insert_or_assign(*chave, numero);
    };

    if (*chave == "BloqueioSempre") {
      const auto v = simOuNao(valor);
      if (!v) {
        invalido("sim ou nao", "vale sim, o mais protegido");
      } else {
        repetida("vale sim se alguma das linhas pedir");
      }
      bloqueioPedido = bloqueioPedido || v.value_or(true);
    } else if (*chave == "ConectarAoIniciar") {
      const auto v = simOuNao(valor);
      if (!v) {
        invalido("sim ou nao", "linha ignorada");
        continue;
      }
      repetida("vale esta");
      l.ajustes.ConectarAoIniciar = *v;
    } else {
      // Only Api gets here; a key added to the table needs its own branch, or its value would be
      // read as a URL.
      auto api = LerApi(valor);
      if (!api) {
        invalido("https://nome[:porta][/caminho]", "linha ignorada");
        continue;
      }
      repetida("vale esta");
      l.ajustes.Api = std::move(*api);
    }
  }
  l.ajustes.BloqueioSempre = bloqueioPedido;
  return l;
}

}  // namespace ajustes
