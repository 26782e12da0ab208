import '@fontsource-variable/inter';
import '@fontsource-variable/quicksand';
import { boot } from './boot.tsx';

boot();
