/* A C99 user of the writer header: it must build with -std=c99 -Wall -Wextra -Werror and write a
 * frame that reads back as written. Exit code 0 when it does. */
#include <stdio.h>
#include <string.h>

#include "include/qz_writer.h"

int main(void) {
    QZWriter writer;
    const unsigned char pixels[2 * 1 * 3] = {255, 0, 0, 0, 0, 255};
    QZFrameHeader header;
    uint32_t length = 0;
    QZResult result = qz_writer_open(&writer);
    if (result == QZ_OK) result = qz_writer_write(&writer, 2, 1, 42, pixels, sizeof pixels, 1000);
    if (result != QZ_OK) {
        printf("c_user: %s\n", qz_result_name(result));
        qz_writer_close(&writer);
        return 1;
    }
    memcpy(&length, writer.view + offsetof(QZFrameSection, length), sizeof length);
    memcpy(&header, writer.view + offsetof(QZFrameSection, header), sizeof header);
    result = length == 22 && header.width == 2 && header.height == 1 && header.stamp == 42 &&
                     memcmp(writer.view + QZ_PIXELS_OFFSET, pixels, sizeof pixels) == 0
                 ? QZ_OK
                 : QZ_E_ARGUMENT;
    qz_writer_close(&writer);
    printf("c_user: %s\n", result == QZ_OK ? "the frame reads back as written" : "frame differs");
    return result == QZ_OK ? 0 : 1;
}
