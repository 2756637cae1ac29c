layout(location = 0) out uint pick;

void main() {
    pick = pin.pickValue & 0xFFu;
}
