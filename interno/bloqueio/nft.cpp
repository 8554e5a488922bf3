// The real seam: one batch handed to libnftables, which sends it to the kernel as one
// transaction.

#include <malloc.h>
#include <nftables/libnftables.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "bloqueio/bloqueio.hpp"
#include "bloqueio/interno.hpp"

namespace bloqueio {

const comum::Erro ErrSemNftables(
    "este kernel não tem suporte a nftables, e sem ele não há como impedir que o tráfego vaze por fora do túnel");

namespace {

// The library's context is not safe to share between threads; one batch at a time.
std::mutex muNft;

bool naoSuportado(std::string_view texto) {
  return texto.find("not supported") != std::string_view::npos;
}

// The batch is read as a file: for text in memory the library's error messages show the
// batch's first line instead of the refused one, and the refused rule is what a person needs.
int rodar(nft_ctx* ctx, const std::string& lote) {
  const int fd = ::memfd_create("tangerina-regras", MFD_CLOEXEC);
  if (fd < 0) return nft_run_cmd_from_buffer(ctx, lote.c_str());
  std::size_t escrito = 0;
  while (escrito < lote.size()) {
    const ssize_t n = ::write(fd, lote.data() + escrito, lote.size() - escrito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return nft_run_cmd_from_buffer(ctx, lote.c_str());
    }
    escrito += static_cast<std::size_t>(n);
  }
  const int rc = nft_run_cmd_from_filename(ctx, fmt::format("/proc/self/fd/{}", fd).c_str());
  ::close(fd);
  return rc;
}

}  // namespace

comum::Erro ExplicarRecusa(std::string_view mensagens) {
  std::string_view motivo;
  std::string_view comando;
  const auto linhas = comum::Linhas(mensagens);
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    const std::string_view linha = linhas[i];
    const auto pos = linha.find("Error: ");
    if (pos == std::string_view::npos) continue;
    motivo = comum::Aparar(linha.substr(pos + 7));
    constexpr std::string_view prefixo = "Could not process rule: ";
    if (motivo.starts_with(prefixo)) motivo.remove_prefix(prefixo.size());
    // The command comes on the next line, unless that line is already the carets.
    const std::string_view seguinte = i + 1 < linhas.size() ? comum::Aparar(linhas[i + 1]) : std::string_view{};
    if (!seguinte.empty() && seguinte.find_first_not_of("^~ ") != std::string_view::npos) comando = seguinte;
    break;
  }
  if (motivo.empty()) motivo = comum::Aparar(mensagens);
  if (motivo.empty()) motivo = "sem explicação";
  // Refused at the first step, creating the table, for want of support: no nftables at all.
  if (naoSuportado(motivo) && (comando.empty() || comando.starts_with("add table"))) {
    return comum::Erro::ComCausa(fmt::format("{} ({})", ErrSemNftables.Texto(), motivo), ErrSemNftables);
  }
  if (comando.empty()) return comum::Erro(fmt::format("o nftables recusou as regras: {}", motivo));
  return comum::Erro(fmt::format("o kernel recusou a regra {}: {}", comum::citar(comando), motivo));
}

namespace {

// The context lives while our table is in the kernel: from the first batch of a bring-up (or the
// recovery's first look) until the batch that takes the table away, or a look that finds none.
// An idle daemon then holds neither the library's netlink socket nor its caches.
nft_ctx* contexto = nullptr;

bool tabelaFicou(const std::string& lote, int rc, const std::string& saida) {
  if (lote == LoteDeRemocao()) return false;
  // The listing is read by the same code that answers Ativo, handed the output already in hand.
  if (lote == LoteDeConsulta()) {
    return rc == 0 && Ativo([&](const std::string&) -> comum::Resultado<std::string> { return saida; }).value_or(false);
  }
  return true;
}

void liberarContexto() {
  nft_ctx_free(contexto);
  contexto = nullptr;
  // What the library's caches took goes back to the system, not only to the allocator.
  ::malloc_trim(0);
}

}  // namespace

comum::Resultado<std::string> NftReal(const std::string& lote) {
  std::lock_guard trava(muNft);
  // One context for a whole connection: closing the library's netlink socket waits for the
  // kernel (tens of milliseconds on a busy machine), more than a batch itself costs, so a
  // connection's batches share one. Programs the daemon runs do not inherit the socket (the
  // Executor closes every descriptor).
  if (contexto == nullptr) {
    // The library ends the whole process when it cannot open its netlink socket; a kernel
    // without nfnetlink must fail the bring-up instead, so the socket is tried here first.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) {
      const int codigo = errno;
      if (codigo == EPROTONOSUPPORT || codigo == EAFNOSUPPORT) {
        return comum::Falha(comum::Erro::ComCausa(
            fmt::format("{} ({})", ErrSemNftables.Texto(), comum::ErroDoSistema(codigo).Texto()), ErrSemNftables));
      }
      return comum::Falha(comum::ErroDoSistema("socket", "netfilter", codigo));
    }
    ::close(fd);
    std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> novo(nft_ctx_new(NFT_CTX_DEFAULT), &nft_ctx_free);
    // Both streams into memory: nothing of the library's goes to the daemon's log by itself.
    if (!novo || nft_ctx_buffer_output(novo.get()) != 0 || nft_ctx_buffer_error(novo.get()) != 0) {
      return comum::Falhar("não consegui preparar o nftables");
    }
    contexto = novo.release();
  }
  const int rc = rodar(contexto, lote);
  // Each reading takes what the batch wrote and empties the buffer for the next one.
  const char* saida = nft_ctx_get_output_buffer(contexto);
  const char* erros = nft_ctx_get_error_buffer(contexto);
  const std::string lido = saida ? saida : "";
  std::optional<comum::Erro> recusa;
  if (rc != 0) recusa = ExplicarRecusa(erros ? erros : "");
  if (!tabelaFicou(lote, rc, lido)) liberarContexto();
  if (recusa) return comum::Falha(std::move(*recusa));
  return lido;
}

}  // namespace bloqueio
