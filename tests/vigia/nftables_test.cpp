// nftables notifications as the kernel frames them (nlmsghdr, nfgenmsg, attributes), good and
// damaged: which table an object belongs to, and who committed the transaction.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vigia/vigia.hpp"

namespace {

using vigia::EventoNft;

using Bytes = std::vector<std::uint8_t>;

// Netlink aligns to 4 bytes. The padding is counted on the whole of b, not on n, so b must itself
// start at an aligned point: a 4-byte header gains nothing, 6 bytes gain two zeros.
void acrescentarAlinhado(Bytes& b, const void* dados, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(dados);
  b.insert(b.end(), p, p + n);
  while (b.size() % 4 != 0) b.push_back(0);
}

Bytes atributo(std::uint16_t tipo, const std::string& valor, bool comNul = true) {
  nlattr a{};
  a.nla_type = tipo;
  // The length covers the header, the value and its NUL but not the padding: for tangerina 4 + 9 +
  // 1 = 14, in a buffer of 16. Without the NUL it is 13, and the zeros that follow are padding,
  // which a reader must not take for the terminator.
  a.nla_len = static_cast<std::uint16_t>(sizeof a + valor.size() + (comNul ? 1 : 0));
  Bytes b;
  acrescentarAlinhado(b, &a, sizeof a);
  b.insert(b.end(), valor.begin(), valor.end());
  if (comNul) b.push_back(0);
  while (b.size() % 4 != 0) b.push_back(0);
  return b;
}

Bytes mensagem(std::uint16_t tipo, std::uint8_t familia, const std::vector<Bytes>& atributos,
               std::uint16_t subsistema = NFNL_SUBSYS_NFTABLES) {
  Bytes corpo;
  nfgenmsg g{};
  g.nfgen_family = familia;
  g.version = NFNETLINK_V0;
  acrescentarAlinhado(corpo, &g, sizeof g);
  for (const auto& a : atributos) corpo.insert(corpo.end(), a.begin(), a.end());
  nlmsghdr h{};
  // Attributes arrive already padded, so one tangerina attribute gives 16 + 4 + 16 = 36 and the
  // message ends on a 4-byte boundary.
  h.nlmsg_len = static_cast<std::uint32_t>(sizeof h + corpo.size());
  // The subsystem goes in the high byte and the message in the low one: NFT_MSG_NEWRULE (6) under
  // NFNL_SUBSYS_NFTABLES (10) is 0x0a06.
  h.nlmsg_type = static_cast<std::uint16_t>((subsistema << 8) | tipo);
  Bytes b;
  acrescentarAlinhado(b, &h, sizeof h);
  b.insert(b.end(), corpo.begin(), corpo.end());
  return b;
}

// Adds no padding of its own: the parts must have sizes that are multiples of 4, as mensagem
// returns, so that each header starts where the previous length points.
Bytes juntar(std::initializer_list<Bytes> partes) {
  Bytes b;
  for (const auto& p : partes) b.insert(b.end(), p.begin(), p.end());
  return b;
}

EventoNft evento(int tipo, int familia, std::string tabela, std::string programa = "", std::uint32_t pid = 0) {
  return EventoNft{tipo, familia, std::move(tabela), std::move(programa), pid};
}

Bytes pidAtributo(std::uint32_t pid) {
  nlattr a{};
  a.nla_type = NFTA_GEN_PROC_PID;
  a.nla_len = sizeof a + sizeof pid;
  // nftables carries integers in network byte order: 4242 (0x1092) goes out as 00 00 10 92.
  const std::uint32_t be = htonl(pid);
  Bytes b;
  acrescentarAlinhado(b, &a, sizeof a);
  acrescentarAlinhado(b, &be, sizeof be);
  return b;
}

// What `nft flush ruleset` sends for a ruleset holding our table: one message per object, the
// table last, then the new generation naming the program.
TEST(DecodificarNftables, TransacaoDeUmFlush) {
  const Bytes lote = juntar({
      mensagem(NFT_MSG_DELRULE, NFPROTO_INET,
               {atributo(NFTA_RULE_TABLE, "tangerina"), atributo(NFTA_RULE_CHAIN, "saida")}),
      mensagem(NFT_MSG_DELCHAIN, NFPROTO_INET,
               {atributo(NFTA_CHAIN_TABLE, "tangerina"), atributo(NFTA_CHAIN_NAME, "saida")}),
      mensagem(NFT_MSG_DELTABLE, NFPROTO_INET, {atributo(NFTA_TABLE_NAME, "tangerina")}),
      mensagem(NFT_MSG_DELTABLE, NFPROTO_IPV4, {atributo(NFTA_TABLE_NAME, "nat")}),
      mensagem(NFT_MSG_NEWGEN, NFPROTO_UNSPEC, {pidAtributo(4242), atributo(NFTA_GEN_PROC_NAME, "nft")}),
  });
  // Order is kept, and the nat table is there too: the decoder does not filter by table. Chain
  // names are not reported.
  EXPECT_EQ(vigia::DecodificarNftables(lote), (std::vector<EventoNft>{
                                                  evento(NFT_MSG_DELRULE, NFPROTO_INET, "tangerina"),
                                                  evento(NFT_MSG_DELCHAIN, NFPROTO_INET, "tangerina"),
                                                  evento(NFT_MSG_DELTABLE, NFPROTO_INET, "tangerina"),
                                                  evento(NFT_MSG_DELTABLE, NFPROTO_IPV4, "nat"),
                                                  evento(NFT_MSG_NEWGEN, NFPROTO_UNSPEC, "", "nft", 4242),
                                              }));
}

TEST(DecodificarNftables, MensagensEstragadasSaoDescartadasSozinhas) {
  const Bytes boa = mensagem(NFT_MSG_NEWRULE, NFPROTO_INET, {atributo(NFTA_RULE_TABLE, "tangerina")});
  // The byte changed is the low half of nla_len on a little-endian machine, at offset 20: 14
  // becomes 240 in a message of 36. The outer length stays right.
  Bytes atributoLongo = boa;
  // The table attribute claims more than the message holds.
  atributoLongo[sizeof(nlmsghdr) + sizeof(nfgenmsg)] = 0xf0;
  Bytes semCabecalho = mensagem(NFT_MSG_NEWRULE, NFPROTO_INET, {});
  // Cut to the bare 16-byte header, with its length rewritten to match, so the missing nfgenmsg is
  // the only damage.
  semCabecalho.resize(sizeof(nlmsghdr));
  reinterpret_cast<nlmsghdr*>(semCabecalho.data())->nlmsg_len = sizeof(nlmsghdr);
  // In each row nlmsg_len matches the bytes present, so the next message can be found. The wrong
  // pid is "ab" plus its NUL, 3 bytes where 4 are due.
  struct Caso {
    const char* nome;
    Bytes bytes;
  } estragadas[] = {
      {"nome sem o NUL final",
       mensagem(NFT_MSG_NEWRULE, NFPROTO_INET, {atributo(NFTA_RULE_TABLE, "tangerina", false)})},
      {"NUL no meio do nome",
       mensagem(NFT_MSG_NEWRULE, NFPROTO_INET, {atributo(NFTA_RULE_TABLE, std::string("tan\0gerina", 10))})},
      {"atributo maior que a mensagem", atributoLongo},
      {"sem o cabeçalho do netfilter", semCabecalho},
      {"outro subsistema (conntrack)",
       mensagem(NFT_MSG_NEWRULE, NFPROTO_INET, {atributo(1, "tangerina")}, NFNL_SUBSYS_CTNETLINK)},
      {"tipo que não existe", mensagem(NFT_MSG_MAX, NFPROTO_INET, {atributo(1, "tangerina")})},
      {"pid de tamanho errado", mensagem(NFT_MSG_NEWGEN, NFPROTO_UNSPEC, {atributo(NFTA_GEN_PROC_PID, "ab")})},
  };
  for (const auto& e : estragadas) {
    // Each is dropped alone: the good message after it is still read.
    EXPECT_EQ(vigia::DecodificarNftables(juntar({e.bytes, boa})),
              std::vector<EventoNft>{evento(NFT_MSG_NEWRULE, NFPROTO_INET, "tangerina")})
        << e.nome;
  }
  // A message cut short takes nothing past the buffer.
  EXPECT_TRUE(vigia::DecodificarNftables(Bytes(boa.begin(), boa.end() - 1)).empty());
}

}  // namespace
