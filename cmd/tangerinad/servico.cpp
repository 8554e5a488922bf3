#include "servico.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "comum/registro.hpp"
#include "conexao_guardada.hpp"

namespace tangerinad {

using protocolo::Resposta;

void Estado::Trocar(protocolo::Situacao nova, const std::string& nomeDoServidor) {
  // Every move passes here, so the log tells the connection's story one line per move.
  if (nova != situacao) comum::registrar("situação: {} -> {}", protocolo::Texto(situacao), protocolo::Texto(nova));
  situacao = nova;
  if (nova != protocolo::Situacao::Desligando) servidor = nomeDoServidor;
  // A blocked policy without a tunnel ends with any operation that raises or lowers one; the
  // operation that leaves the machine blocked records it again.
  if (nova == protocolo::Situacao::Conectando || nova == protocolo::Situacao::Conectado ||
      nova == protocolo::Situacao::Desligando) {
    bloqueioSemTunel.reset();
  }
  desde = std::chrono::steady_clock::now();
}

Trocada Servico::trocar(Troca troca) {
  const Transicao& t = TransicaoDe(troca.movimento);
  Trocada r;
  {
    auto o = operacoes.Travar();
    auto e = estado.Travar();
    const bool daVez = !troca.seAinda || o->geracao == *troca.seAinda;
    r.moveu = daVez && PodeSair(troca.movimento, e->situacao);
    if (r.moveu) {
      // Under the same lock as the move: a bring-up still running records its wish only when
      // no "desconectar" came after it.
      if (troca.vontade) {
        if (auto ok = marcarVontade(caminhos, *troca.vontade); !ok) {
          r.avisoDaVontade =
              *troca.vontade
                  ? fmt::format("não consegui guardar em {} que a conexão deve continuar: um reinício do serviço não "
                                "vai reconectar nem manter a rede bloqueada ({})",
                                caminhos.Vontade(), ok.error().Texto())
                  : fmt::format("não consegui apagar {}: um reinício do serviço vai reconectar ({})",
                                caminhos.Vontade(), ok.error().Texto());
          comum::registrar("{}", r.avisoDaVontade);
        }
      }
      e->Trocar(t.para, troca.servidor);
      eventos.Trocou(troca.movimento, *e);
      if (troca.abre) {
        ++o->geracao;
        o->PararVigilancia();
        r.vez = fila.Senha();
      }
    }
    r.situacao = e->situacao;
    r.servidor = e->servidor;
    r.geracao = o->geracao;
  }
  // Still holding the turn: the watch starts before any later operation can run.
  if (r.moveu && troca.vigiar != nullptr) iniciarVigilancia(r.geracao, troca.servidor, *troca.vigiar);
  return r;
}

tunel::Tunel Servico::tomarTunel(Fila::Bilhete& vez) {
  vez.Esperar();
  tunel::Tunel t = tunelAtual ? std::move(*tunelAtual) : novoTunel();
  tunelAtual.reset();
  return t;
}

void Servico::guardarTunel(Fila::Bilhete& vez, tunel::Tunel t) {
  vez.Esperar();
  tunelAtual = std::move(t);
}

tunel::Tunel* Servico::tunelDaVez(Fila::Bilhete& vez) {
  vez.Esperar();
  return tunelAtual ? &*tunelAtual : nullptr;
}

Resposta Servico::despachar(const protocolo::Pedido& pedido, int socket) {
  if (auto c = protocolo::ComandoDoTexto(pedido.Comando)) {
    switch (*c) {
      case protocolo::Comando::Chave: return chavePublica();
      case protocolo::Comando::Status: return status();
      case protocolo::Comando::Conectar: return conectar(pedido);
      case protocolo::Comando::Desconectar: return desconectar();
      case protocolo::Comando::Diagnostico: return diagnostico();
      case protocolo::Comando::Servico: return servicoDaApi();
      case protocolo::Comando::Fora: {
        const std::optional<Par> par = socket >= 0 ? Par::DoSocket(socket) : std::nullopt;
        return fora(par ? &*par : nullptr);
      }
    }
  }
  Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Erro = fmt::format("não conheço o comando {}", comum::citarInicio(pedido.Comando));
  return r;
}

namespace {

// The bytes the request loop gathered, then whatever else the connection brings.
class FonteComInicio : public protocolo::Fonte {
 public:
  FonteComInicio(std::string inicio, protocolo::Fonte& resto) : inicio_(std::move(inicio)), resto_(resto) {}
  comum::Resultado<std::size_t> Ler(std::span<char> destino) override {
    if (lido_ == inicio_.size()) return resto_.Ler(destino);
    const std::size_t n = inicio_.copy(destino.data(), destino.size(), lido_);
    lido_ += n;
    return n;
  }

 private:
  std::string inicio_;
  std::size_t lido_ = 0;
  protocolo::Fonte& resto_;
};

}  // namespace

void Servico::atender(int descritor, std::string lido, std::chrono::steady_clock::time_point prazo) {
  protocolo::ConexaoUnix conexao(descritor);
  conexao.DefinirPrazo(prazo);
  FonteComInicio fonte(std::move(lido), conexao);
  protocolo::LeitorBufferizado leitor(fonte, protocolo::TamanhoDoBuffer);
  // The client may be gone or the deadline passed; there is no one left to tell.
  (void)protocolo::Escrever(conexao, responder(leitor, descritor));
}  // the connection closes with `conexao`

Resposta Servico::responder(protocolo::LeitorBufferizado& leitor, int socket) {
  auto pedido = protocolo::LerPedido(leitor);
  if (!pedido) {
    // Rejected requests are not logged: any local user can send them.
    Resposta r;
    r.Versao = protocolo::VersaoDoProtocolo;
    r.Erro = pedido.error().Texto();
    return r;
  }
  // The client asks "servico" before every call to the service, blocked or not: logged, it would
  // add a line to every command's trail and tell nothing.
  if (protocolo::ComandoDoTexto(pedido->Comando) != protocolo::Comando::Servico) {
    comum::registrar("comando {}", comum::citarInicio(pedido->Comando));
  }
  return despachar(*pedido, socket);
}

}  // namespace tangerinad
