layout(location = 0) out uint pick;

void main() {
    pick = 10u;
}
