// SPDX-License-Identifier: Apache-2.0
// Links a library and nothing else, so that ldd shows the libraries it brings.
int main() {
    return 0;
}
