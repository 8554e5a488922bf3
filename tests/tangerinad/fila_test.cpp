// The lock of the work on the machine serves in the order numbers were drawn, whatever order
// the waiters arrive in, and a number that is dropped without waiting still passes the turn on.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fila.hpp"

using tangerinad::Fila;

TEST(Fila, ServeNaOrdemDasSenhasENaoPulaNinguem) {
  Fila fila;
  Fila::Bilhete primeiro = fila.Senha();
  primeiro.Esperar();  // holds the turn while the others line up

  std::mutex mu;
  std::vector<int> ordem;
  std::vector<Fila::Bilhete> bilhetes;
  for (int i = 0; i < 4; ++i) bilhetes.push_back(fila.Senha());
  std::vector<std::thread> tarefas;
  // Later numbers start waiting first; number 2 is dropped without ever waiting.
  for (int i = 3; i >= 0; --i) {
    tarefas.emplace_back([&, i, b = std::move(bilhetes[static_cast<std::size_t>(i)])]() mutable {
      if (i == 2) return;
      b.Esperar();
      std::lock_guard trava(mu);
      ordem.push_back(i);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard trava(mu);
    EXPECT_TRUE(ordem.empty());
  }
  primeiro = Fila::Bilhete();  // gives the turn away
  for (auto& t : tarefas) t.join();
  EXPECT_EQ(ordem, (std::vector<int>{0, 1, 3}));
}
