import './style.css';
import { mountCurrentWindow, showErrorPage } from './router';

mountCurrentWindow().catch(showErrorPage);
