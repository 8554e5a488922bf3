// Messages captured from the kernel (ip link/route in a network namespace, read from an rtnetlink
// socket subscribed to the link and route groups) and damaged copies of them. They are also the
// fuzzer's seeds, hence their place.

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "apoio/apoio.hpp"
#include "vigia/vigia.hpp"

namespace {

using vigia::Enlace;
using vigia::Mensagem;
using vigia::Rota;

std::vector<std::uint8_t> captura(const std::string& nome) {
  auto conteudo = apoio::ler(std::string(TANGERINA_SOURCE_DIR) + "/fuzz/corpus/fuzz_netlink/" + nome);
  EXPECT_TRUE(conteudo.has_value()) << nome;
  std::string bytes = conteudo.value_or("");
  return {bytes.begin(), bytes.end()};
}

std::vector<Mensagem> decodificar(const std::vector<std::uint8_t>& dados) { return vigia::Decodificar(dados); }

Rota rota(bool removida, int familia, std::uint32_t tabela, unsigned prefixo, unsigned tipo, std::string destino,
          std::string gateway, int saida, std::uint32_t metrica) {
  Rota r;
  r.Removida = removida;
  r.Familia = familia;
  r.Tabela = tabela;
  r.Prefixo = prefixo;
  r.Tipo = tipo;
  r.Destino = std::move(destino);
  r.Gateway = std::move(gateway);
  r.Saida = saida;
  r.Metrica = metrica;
  return r;
}

Enlace enlace(bool removido, int indice, std::string nome, bool ativo) {
  Enlace e;
  e.Removido = removido;
  e.Indice = indice;
  e.Nome = std::move(nome);
  e.Ativo = ativo;
  return e;
}

struct Caso {
  const char* arquivo;
  std::vector<Mensagem> esperado;
};

TEST(Decodificar, MensagensCapturadas) {
  const std::vector<Caso> casos = {
      {"enlace_novo", {enlace(false, 3, "d0", true)}},
      {"enlace_removido", {enlace(true, 3, "d0", false)}},
      {"rota4_padrao_nova", {rota(false, AF_INET, RT_TABLE_MAIN, 0, RTN_UNICAST, "", "192.168.5.1", 3, 100)}},
      {"rota4_padrao_removida", {rota(true, AF_INET, RT_TABLE_MAIN, 0, RTN_UNICAST, "", "192.168.5.1", 3, 100)}},
      {"rota6_padrao_nova", {rota(false, AF_INET6, RT_TABLE_MAIN, 0, RTN_UNICAST, "", "fd00::1", 3, 1024)}},
      {"rota4_escape", {rota(false, AF_INET, RT_TABLE_MAIN, 32, RTN_UNICAST, "10.77.0.1", "192.168.5.1", 3, 0)}},
      {"rota4_local", {rota(false, AF_INET, RT_TABLE_LOCAL, 32, RTN_LOCAL, "192.168.5.2", "", 3, 0)}},
      // One read can carry several messages: the default route going, the link going down, the
      // IPv6 default going.
      {"lote_queda",
       {rota(true, AF_INET, RT_TABLE_MAIN, 0, RTN_UNICAST, "", "192.168.5.1", 3, 100), enlace(false, 3, "d0", false),
        rota(true, AF_INET6, RT_TABLE_MAIN, 0, RTN_UNICAST, "", "fd00::1", 3, 1024)}},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(decodificar(captura(c.arquivo)), c.esperado) << c.arquivo;
  }
}

// Damaged copies of good messages: each is dropped whole, and the good ones around it survive.
TEST(Decodificar, MensagensEstragadasSaoPuladas) {
  const auto padrao = captura("rota4_padrao_nova");
  const auto nome = captura("enlace_removido");
  const Mensagem boa = rota(false, AF_INET, RT_TABLE_MAIN, 0, RTN_UNICAST, "", "192.168.5.1", 3, 100);
  ASSERT_EQ(padrao.size(), 60u);

  auto comTamanho = [](std::vector<std::uint8_t> m, std::uint32_t tamanho) {
    std::memcpy(m.data(), &tamanho, sizeof tamanho);
    return m;
  };
  // The first attribute of a route follows the 16-byte header and the 12-byte rtmsg.
  constexpr std::size_t primeiroAtributo = 28;
  auto atributoCom = [&](std::uint16_t tamanho) {
    auto m = padrao;
    std::memcpy(m.data() + primeiroAtributo, &tamanho, sizeof tamanho);
    return m;
  };
  auto comTipo = [](std::vector<std::uint8_t> m, std::uint16_t tipo) {
    std::memcpy(m.data() + 4, &tipo, sizeof tipo);
    return m;
  };
  // The gateway (RTA_GATEWAY, 4 bytes of IPv4) claimed as 16 bytes of IPv6.
  auto gatewayDeOutraFamilia = padrao;
  gatewayDeOutraFamilia[16] = AF_INET6;
  // The interface name with its final NUL replaced.
  auto nomeSemFim = nome;
  bool achouNome = false;
  for (std::size_t i = 32; i + 8 <= nomeSemFim.size() && !achouNome; i += 4) {
    if (nomeSemFim[i] == 7 && nomeSemFim[i + 1] == 0 && nomeSemFim[i + 2] == IFLA_IFNAME && nomeSemFim[i + 3] == 0) {
      nomeSemFim[i + 6] = 'x';
      achouNome = true;
    }
  }
  ASSERT_TRUE(achouNome);
  // A route header whose prefix is longer than its family allows.
  auto prefixoImpossivel = padrao;
  prefixoImpossivel[17] = 33;

  // Cut to what its own header says: the framing is whole, the inside is not.
  auto cortada = [&](std::uint32_t tamanho) {
    auto m = comTamanho(padrao, tamanho);
    m.resize(tamanho);
    return m;
  };

  struct Estragado {
    const char* nome;
    std::vector<std::uint8_t> bytes;
    bool enquadrada;  // its header's length is its real length, so what follows it is intact
  };
  const std::vector<Estragado> estragados = {
      {"vazio", {}, false},
      {"só parte do cabeçalho", {padrao.begin(), padrao.begin() + 10}, false},
      {"cortada no último byte", {padrao.begin(), padrao.end() - 1}, false},
      {"cabeçalho diz mais do que há", comTamanho(padrao, 64), false},
      {"cabeçalho diz menos que um cabeçalho", comTamanho(padrao, 8), false},
      // Read as a signed number this length is negative, and "fits".
      {"cabeçalho diz mais que INT_MAX", comTamanho(padrao, 0xc200003c), false},
      {"sem espaço para o rtmsg", cortada(20), true},
      {"cortada no meio de um atributo", cortada(40), true},
      {"atributo maior que a mensagem", atributoCom(200), true},
      {"atributo menor que o próprio cabeçalho", atributoCom(2), true},
      {"tipo desconhecido (RTM_NEWADDR)", comTipo(padrao, RTM_NEWADDR), true},
      {"gateway do tamanho errado para a família", gatewayDeOutraFamilia, true},
      {"nome de interface sem o NUL final", nomeSemFim, true},
      {"prefixo impossível", prefixoImpossivel, true},
  };
  for (const auto& e : estragados) {
    EXPECT_TRUE(decodificar(e.bytes).empty()) << e.nome;
    if (!e.enquadrada) continue;
    // The damaged message does not take the good one after it along.
    auto seguida = e.bytes;
    seguida.insert(seguida.end(), padrao.begin(), padrao.end());
    EXPECT_EQ(decodificar(seguida), std::vector<Mensagem>{boa}) << e.nome;
  }
  // A good message before a damaged one is kept.
  auto antes = padrao;
  antes.insert(antes.end(), padrao.begin(), padrao.end() - 1);
  EXPECT_EQ(decodificar(antes), std::vector<Mensagem>{boa});
}

// The socket hands over aligned buffers; tests and the fuzzer may not.
TEST(Decodificar, BufferDesalinhado) {
  const auto padrao = captura("rota6_padrao_nova");
  std::vector<std::uint8_t> deslocado(padrao.size() + 1);
  std::memcpy(deslocado.data() + 1, padrao.data(), padrao.size());
  auto lidas = vigia::Decodificar(std::span<const std::uint8_t>(deslocado.data() + 1, padrao.size()));
  ASSERT_EQ(lidas.size(), 1u);
  EXPECT_EQ(std::get<Rota>(lidas[0]).Gateway, "fd00::1");
}

}  // namespace
