/*
 * Keeps a copy of the connection's state and turns changes into numbered JSON lines for the
 * stream. The change hooks go through publicar under mu_, which queues a line and signals an
 * eventfd; the request loop then clears the signal with Despertado and takes lines with Copiar, or
 * begins from RetratoAgora. State updates are compared with the copy first, so an update that
 * alters nothing visible yields no line. Closing is a handshake between Encerrar, which waits, and
 * Encerrado, which releases it.
 */
#include "eventos.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include "servico.hpp"

namespace tangerinad {

namespace {

std::int64_t segundosUnix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t agoraUnix() {
  return segundosUnix(std::chrono::system_clock::now());
}

// What keeps a connection in "com problema", by the move that put it there.
const char* problemaDe(Movimento movimento) {
  switch (movimento) {
    case Movimento::FalharAoSubir: return "falha_ao_subir";
    case Movimento::Cair: return "tunel_caiu";
    case Movimento::Calar: return "servidor_calado";
    default: return nullptr;
  }
}

}  // namespace

const char* NomeNoFluxo(Movimento movimento) {
  switch (movimento) {
    case Movimento::Conectar: return "conectar";
    case Movimento::Desistir: return "desistir";
    case Movimento::FalharAoSubir: return "falhar_ao_subir";
    case Movimento::Subir: return "subir";
    case Movimento::Desconectar: return "desconectar";
    case Movimento::Desligar: return "desligar";
    case Movimento::Cair: return "cair";
    case Movimento::Religar: return "religar";
    case Movimento::Calar: return "calar";
    case Movimento::Voltar: return "voltar";
  }
  return "";
}

const char* NomeNoFluxo(tunel::Protecao protecao) {
  switch (protecao) {
    case tunel::Protecao::Bloqueio: return "bloqueio";
    case tunel::Protecao::Escape: return "rota";
    case tunel::Protecao::Enlace: return "interface";
    case tunel::Protecao::DNS: return "dns";
  }
  return "";
}

// At least one line is kept: with a capacity of zero, publicar would drop each line as soon as it
// was queued.
Publicador::Publicador(std::size_t linhasGuardadas)
    : capacidade_(std::max<std::size_t>(linhasGuardadas, 1)), despertador_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Publicador::~Publicador() {
  if (despertador_ >= 0) ::close(despertador_);
}

void Publicador::publicar(protocolo::Evento e) {
  if (encerrando_) return;
  // The number advances together with the queue, under mu_, so the last queued line is always
  // number ultimo_. Copiar works out its positions from that.
  e.Numero = ++ultimo_;
  e.Quando = agoraUnix();
  linhas_.push_back(comum::json::Codificar(e) + '\n');
  if (linhas_.size() > capacidade_) linhas_.pop_front();
  // One write per change; the loop reads the count back to zero whenever it wakes.
  const std::uint64_t um = 1;
  (void)!::write(despertador_, &um, sizeof um);
}

void Publicador::atualizar(const Estado& e, std::optional<Movimento> movimento) {
  // Starting from the copy lets the recorded problem survive an update that brings no move, such
  // as one from Mudou.
  Retratado novo = retrato_;
  novo.situacao = e.situacao;
  novo.servidor = e.servidor;
  novo.bloqueado = e.bloqueioSemTunel.has_value();
  if (e.situacao != protocolo::Situacao::ComProblema) novo.problema.clear();
  // The service keeps the start of the situation on the monotonic clock, as status reports it;
  // the stream gives the moment on the wall clock.
  const auto idade = std::chrono::steady_clock::now() - e.desde;
  // Carries the age over from one clock to the other: a situation that began 90 s ago is dated 90
  // s before the present wall time.
  novo.desde =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(idade);
  if (const char* p = movimento ? problemaDe(*movimento) : nullptr;
      p != nullptr && e.situacao == protocolo::Situacao::ComProblema) {
    novo.problema = p;
  }
  // A new problem within the same situation also counts as a change; its line then has equal
  // Situacao and Anterior.
  const bool situacaoMudou = novo.situacao != retrato_.situacao || novo.problema != retrato_.problema;
  const bool bloqueioMudou = novo.bloqueado != retrato_.bloqueado;
  // The conversion above gives a slightly different moment on each call and follows wall clock
  // adjustments, so the earlier date stands until the situation or problem changes.
  if (!situacaoMudou) novo.desde = retrato_.desde;
  const Retratado antes = std::exchange(retrato_, novo);
  if (situacaoMudou) {
    protocolo::Evento ev;
    ev.Tipo = "situacao";
    ev.Situacao = protocolo::Texto(novo.situacao);
    ev.Anterior = protocolo::Texto(antes.situacao);
    if (movimento) ev.Movimento = NomeNoFluxo(*movimento);
    ev.Servidor = novo.servidor;
    ev.Problema = novo.problema;
    publicar(std::move(ev));
  }
  if (bloqueioMudou) {
    protocolo::Evento ev;
    ev.Tipo = "bloqueio";
    ev.Bloqueado = novo.bloqueado;
    publicar(std::move(ev));
  }
}

void Publicador::Trocou(Movimento movimento, const Estado& e) {
  std::lock_guard trava(mu_);
  atualizar(e, movimento);
}

void Publicador::Mudou(const Estado& e) {
  std::lock_guard trava(mu_);
  atualizar(e, std::nullopt);
}

void Publicador::Reparou(tunel::Protecao qual, const std::vector<std::string>& quem) {
  protocolo::Evento ev;
  ev.Tipo = "reparo";
  ev.Protecao = NomeNoFluxo(qual);
  ev.Quem = quem;
  std::lock_guard trava(mu_);
  publicar(std::move(ev));
}

void Publicador::RedeMudou(const std::string& saida, const std::string& gateway) {
  protocolo::Evento ev;
  ev.Tipo = "rede";
  ev.Saida = saida;
  ev.Gateway = gateway;
  std::lock_guard trava(mu_);
  publicar(std::move(ev));
}

void Publicador::AjustesRelidos() {
  protocolo::Evento ev;
  ev.Tipo = "ajustes";
  std::lock_guard trava(mu_);
  publicar(std::move(ev));
}

void Publicador::Encerrar(std::chrono::milliseconds limite) {
  std::unique_lock trava(mu_);
  encerrando_ = true;
  const std::uint64_t um = 1;
  (void)!::write(despertador_, &um, sizeof um);
  // The wait releases mu_, so the loop can still call Copiar and Encerrado meanwhile. Testing
  // fechou_ covers an Encerrado that came first.
  encerrado_.wait_for(trava, limite, [&] { return fechou_; });
}

void Publicador::Encerrado() {
  std::lock_guard trava(mu_);
  fechou_ = true;
  encerrado_.notify_all();
}

bool Publicador::Encerrando() {
  std::lock_guard trava(mu_);
  return encerrando_;
}

// One read zeroes the counter, however many lines were signalled, and returns at once when there
// is none. It belongs before Copiar: clearing the signal afterwards could swallow that of a line
// published in between.
void Publicador::Despertado() {
  std::uint64_t n = 0;
  (void)!::read(despertador_, &n, sizeof n);
}

Publicador::Retrato Publicador::RetratoAgora(const std::string& modoDNS) {
  protocolo::Evento ev;
  ev.Tipo = "estado";
  ev.Quando = agoraUnix();
  // The number and the state are read under one lock, so a watcher that goes on from numero + 1
  // neither misses a change nor sees one twice.
  std::lock_guard trava(mu_);
  ev.Numero = ultimo_;  // 0 before the first change
  ev.Situacao = protocolo::Texto(retrato_.situacao);
  ev.Servidor = retrato_.servidor;
  ev.Desde = segundosUnix(retrato_.desde);
  ev.Bloqueado = retrato_.bloqueado;
  ev.Problema = retrato_.problema;
  ev.ModoDNS = modoDNS;
  return {ultimo_, comum::json::Codificar(ev) + '\n'};
}

std::optional<std::uint64_t> Publicador::Copiar(std::uint64_t desde, std::string& destino, std::size_t ate) {
  std::lock_guard trava(mu_);
  // With ultimo_ at 300 and 256 lines kept, the oldest is 45, so asking from 44 gives none. Before
  // anything is published this is 1, and asking from 1 appends nothing and returns 1.
  const std::uint64_t primeiro = ultimo_ + 1 - linhas_.size();
  if (desde < primeiro) return std::nullopt;
  std::uint64_t n = desde;
  // The size is checked before each line and lines are never split, so destino may end past `ate`
  // by part of the last one.
  for (; n <= ultimo_ && destino.size() < ate; ++n) destino += linhas_[n - primeiro];
  return n;
}

std::uint64_t Publicador::Proximo() {
  std::lock_guard trava(mu_);
  return ultimo_ + 1;
}

}  // namespace tangerinad
