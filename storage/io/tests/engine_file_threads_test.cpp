// Copies between the same two files from two threads at once, one thread
// writing a copy of X into Y while the other fills Y from the copy held in
// X: the two calls name the files in opposite roles and must still not
// wait on each other for ever.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "storage/engine/data_engine.h"
#include "storage/io/engine_file.h"
#include "testing/temp_dir.h"

namespace korvel {
namespace {

std::string ReadAll(TEngineFile& file) {
  const std::int64_t size = file.GetSize();
  std::string text(static_cast<std::size_t>(size), '\0');
  file.Seek(0, kSeekOriginBegin);
  if (size > 0) file.Read(text.data(), static_cast<std::int32_t>(size), false);
  return text;
}

TEST(EngineFileThreads, CopiesBothWaysBetweenTwoFilesAtOnce) {
  TDataEngine engine;
  engine.StartEngine("korvel.lck");
  korvel::testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";

  auto opened = [&](TEngineFile& file, const std::string& name, bool create) {
    file.SetFileName(dir.file(name));
    if (create) {
      file.CreateFile();
    } else {
      file.Open();
    }
  };
  // X holds a stored copy of the text; copyOfX is what saving X gives.
  std::string copyOfX;
  {
    TEngineFile original(engine);
    opened(original, "original.dat", true);
    original.Write(text.data(), static_cast<std::int32_t>(text.size()));
    TEngineFile x(engine);
    opened(x, "x.bak", true);
    original.SaveToEngineFile(10, {}, nullptr, 6, x);
    TEngineFile z(engine);
    opened(z, "z.bak", true);
    x.SaveToEngineFile(10, {}, nullptr, 6, z);
    copyOfX = ReadAll(z);
    TEngineFile y(engine);
    opened(y, "y.dat", true);
  }
  TEngineFile xForSave(engine);
  TEngineFile yForSave(engine);
  TEngineFile xForLoad(engine);
  TEngineFile yForLoad(engine);
  opened(xForSave, "x.bak", false);
  opened(yForSave, "y.dat", false);
  opened(xForLoad, "x.bak", false);
  opened(yForLoad, "y.dat", false);
  const std::string xBefore = ReadAll(xForSave);

  const int rounds = 300;
  std::thread saver([&] {
    for (int i = 0; i < rounds; ++i) {
      yForSave.Seek(0, kSeekOriginBegin);
      xForSave.SaveToEngineFile(10, {}, nullptr, 6, yForSave);  // X, then Y
    }
  });
  std::thread loader([&] {
    for (int i = 0; i < rounds; ++i) {
      xForLoad.Seek(0, kSeekOriginBegin);
      yForLoad.LoadFromEngineFile(10, {}, nullptr, xForLoad,  // Y, then X
                                  static_cast<std::int64_t>(text.size()));
    }
  });
  saver.join();
  loader.join();

  EXPECT_EQ(ReadAll(xForSave), xBefore);
  // Each copy ran whole under both locks: Y is the text (a load cuts the
  // file to it) or begins with a whole copy of X.
  const std::string y = ReadAll(yForLoad);
  EXPECT_TRUE(y == text || y.compare(0, copyOfX.size(), copyOfX) == 0);
}

}  // namespace
}  // namespace korvel
