#include "transicoes.hpp"

#include <algorithm>
#include <cstdlib>

namespace tangerinad {

namespace {

using S = protocolo::Situacao;

// Within one operation the situation moves only by that operation's moves (an older one's are
// refused by its count), so each move leaves from where the one before it leads.
const std::array<Transicao, 10> tabela = {{
    // A connection that died and is being raised again by its watch gives way to a new one.
    {Movimento::Conectar, "conectar", S::Conectando, {S::Desligado, S::Desligando, S::ComProblema}},
    {Movimento::Desistir, "desistir", S::Desligado, {S::Conectando}},
    {Movimento::FalharAoSubir, "falhar ao subir", S::ComProblema, {S::Conectando}},
    {Movimento::Subir, "subir", S::Conectado, {S::Conectando}},
    // Always accepted: it is how the user takes back a machine in any state.
    {Movimento::Desconectar, "desconectar", S::Desligando,
     {S::Desligado, S::Conectando, S::Conectado, S::Desligando, S::ComProblema}},
    {Movimento::Desligar, "desligar", S::Desligado, {S::Desligando}},
    // A silent server already shows "com problema"; the interface may die then too.
    {Movimento::Cair, "cair", S::ComProblema, {S::Conectado, S::ComProblema}},
    {Movimento::Religar, "religar", S::Conectado, {S::ComProblema}},
    {Movimento::Calar, "calar", S::ComProblema, {S::Conectado}},
    {Movimento::Voltar, "voltar", S::Conectado, {S::ComProblema}},
}};

}  // namespace

const std::array<Transicao, 10>& Transicoes() { return tabela; }

const Transicao& TransicaoDe(Movimento movimento) {
  for (const auto& t : tabela) {
    if (t.movimento == movimento) return t;
  }
  std::abort();  // every move is in the table
}

bool PodeSair(Movimento movimento, protocolo::Situacao situacao) {
  const auto& de = TransicaoDe(movimento).de;
  return std::find(de.begin(), de.end(), situacao) != de.end();
}

}  // namespace tangerinad
