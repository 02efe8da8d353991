// One fuzz program for the relay client's outside input. The first byte
// picks the parser; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qnlib/broker.h"
#include "unix/lib/io.h"
#include "unix/lib/send_list.h"
#include "unix/lib/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick % 5) {
    case 0: {  // a broker reply body
      qnc_config config{};
      config.protocol_version = (pick & 0x10) ? 2 : 1;
      config.preferred_port = (pick & 0x20) ? 5001 : -1;
      broker_reply reply{};
      const std::string body = rest.substr(0, 1536);
      broker_parse_response(&config, body.c_str(), &reply);
      break;
    }
    case 1:    // relay bytes taken as frames
    case 2: {  // relay bytes taken as lines
      if (pick % 5 == 1) {
        // Walked in place, as the linked session's receive pass takes them.
        std::vector<uint8_t> frames(rest.begin(), rest.end());
        unsigned sum = 0;
        qn_io_frames_walk(
            frames.data(), int(frames.size()),
            [](const qn_frame_header* h, const uint8_t* body, void* arg) {
              for (int i = 0; i < h->length; ++i) *static_cast<unsigned*>(arg) += body[i];
              return 0;
            },
            &sum);
      }
      uint8_t buffer[4100];
      int count = int(rest.size() < sizeof(buffer) ? rest.size() : sizeof(buffer));
      std::memcpy(buffer, rest.data(), size_t(count));
      for (int guard = 0; guard < 5000 && count > 0; ++guard) {
        int left;
        if (pick % 5 == 1) {
          qn_frame_header h;
          uint8_t body[4109];
          left = qn_io_frame_get(buffer, count, &h, body, sizeof(body));
        } else {
          char line[1024];
          left = qn_io_line_get(buffer, count, line, sizeof(line));
        }
        if (left < 0 || left == count) break;
        count = left;
      }
      break;
    }
    case 3: {  // address and list texts
      const std::string text = rest.substr(0, 200);
      qn_is_ipaddr(text.c_str());
      qn_is_ipaddr6(text.c_str());
      qn_chop(text.c_str());
      char out[16];
      qn_opt_extract_divided_parameter(text.c_str(), out, sizeof(out), ',');
      break;
    }
    default: {  // packets of the stack's output
      static send_unit a, b;
      const size_t n = rest.size() < sizeof(a.packet) ? rest.size() : sizeof(a.packet);
      std::memcpy(a.packet, rest.data(), n);
      a.length = int(n);
      std::memcpy(b.packet, rest.data(), n);
      b.length = int(n / 2 + 20 <= n ? n / 2 + 20 : n);
      qn_tcp_is_tcp_packet(a.packet, a.length);
      hash_calc(&a);
      hash_calc(&b);
      check_in_agreement(&a, &b);
      break;
    }
  }
  return 0;
}
